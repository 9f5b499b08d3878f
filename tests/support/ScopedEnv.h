#pragma once

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <utility>

/// Sets an environment variable for the life of the object (or removes it, given no value),
/// then puts back what was there. TZ takes effect at once both ways.
class ScopedEnv final {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value) : Name(std::move(name)) {
        if (const char* old = std::getenv(Name.c_str()))
            Old = old;
        apply(value);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv() { apply(Old); }

private:
    void apply(const std::optional<std::string>& value) const {
        if (value)
            ::setenv(Name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(Name.c_str());
        if (Name == "TZ")
            ::tzset();
    }

    std::string Name;
    std::optional<std::string> Old;
};
