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

/// Pins the clock the window's actions read.
class ScopedWindowClock final {
public:
    explicit ScopedWindowClock(std::chrono::system_clock::time_point moment)
        : Clock(windowClock, [moment] { return moment; }) {}

private:
    ScopedOverride<std::function<std::chrono::system_clock::time_point()>> Clock;
};
