// A deadline wait on a state that offers no event to wait on (a queue's
// waiting consumers, a prober's pending servers): polled until it holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

// Polls until ready holds or the deadline passes; true when it held.
inline bool WaitUntil(const std::function<bool()> &ready,
                      std::chrono::milliseconds deadline = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + deadline;
    while (!ready()) {
        if (std::chrono::steady_clock::now() >= end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}
