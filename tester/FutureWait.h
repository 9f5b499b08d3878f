#pragma once

#include <chrono>
#include <functional>
#include <future>

/// Waits until `future` is ready, running `whileWaiting` (when set) every 10 ms meanwhile, so
/// that the window handles its events while the work goes on on another thread.
template <typename T>
void waitRunning(const std::future<T>& future, const std::function<void()>& whileWaiting) {
    while (future.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
        if (whileWaiting)
            whileWaiting();
}
