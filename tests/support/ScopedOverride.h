#pragma once

#include <cstdint>
#include <utility>

#include "Library/unStrings.h"
#include "Platform/wininet.h"

// Overrides of the program's seams below the window, each undone when the object goes.

/// Gives `target` another value for the life of the object, then puts the old one back.
template <typename T> class ScopedOverride final {
public:
    ScopedOverride(T& target, T value) : Target(target), Saved(std::exchange(target, std::move(value))) {}
    ScopedOverride(const ScopedOverride&) = delete;
    ScopedOverride& operator=(const ScopedOverride&) = delete;
    ~ScopedOverride() { Target = std::move(Saved); }

private:
    T& Target;
    T Saved;
};

/// Seeds the random letters; the generator's state before comes back afterwards, so a test
/// may also draw and re-seed freely in between.
class ScopedRandSeed final {
public:
    explicit ScopedRandSeed(uint32_t seed) : Seed(RandSeed, seed) {}

private:
    ScopedOverride<uint32_t> Seed;
};

/// Installs the HTTP layer's error dialog hook (none when empty); the hook before comes
/// back afterwards, whatever the test installed in between.
class ScopedDialogHook final {
public:
    explicit ScopedDialogHook(InternetErrorDialogHook hook = {})
        : Previous(SetInternetErrorDialogHook(std::move(hook))) {}
    ScopedDialogHook(const ScopedDialogHook&) = delete;
    ScopedDialogHook& operator=(const ScopedDialogHook&) = delete;
    ~ScopedDialogHook() { SetInternetErrorDialogHook(std::move(Previous)); }

private:
    InternetErrorDialogHook Previous;
};

/// Installs the HTTP layer's wait hook (none when empty); the hook before comes back
/// afterwards, whatever the test installed in between.
class ScopedWaitHook final {
public:
    explicit ScopedWaitHook(InternetWaitHook hook = {}) : Previous(SetInternetWaitHook(std::move(hook))) {}
    ScopedWaitHook(const ScopedWaitHook&) = delete;
    ScopedWaitHook& operator=(const ScopedWaitHook&) = delete;
    ~ScopedWaitHook() { SetInternetWaitHook(std::move(Previous)); }

private:
    InternetWaitHook Previous;
};
