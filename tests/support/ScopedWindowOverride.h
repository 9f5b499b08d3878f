#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "ScopedOverride.h"
#include "tester/Unit1.h"
#include "tester/WindowClock.h"

// Overrides of the window's seams, each undone when the object goes.

/// Replaces the window's error box, so that no modal box appears.
class ScopedErrorBox final {
public:
    explicit ScopedErrorBox(std::function<void(const std::string& message)> box)
        : Box(TfrmMain::errorBox, std::move(box)) {}

private:
    ScopedOverride<std::function<void(const std::string&)>> Box;
};

/// Replaces the window's question box; the function gives the answer.
class ScopedQuestionBox final {
public:
    explicit ScopedQuestionBox(std::function<bool(const std::string& question)> box)
        : Box(TfrmMain::questionBox, std::move(box)) {}

private:
    ScopedOverride<std::function<bool(const std::string&)>> Box;
};

/// Pins the clock the window's actions read.
class ScopedWindowClock final {
public:
    explicit ScopedWindowClock(std::chrono::system_clock::time_point moment)
        : Clock(windowClock, [moment] { return moment; }) {}

private:
    ScopedOverride<std::function<std::chrono::system_clock::time_point()>> Clock;
};
