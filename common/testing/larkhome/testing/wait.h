#pragma once
// Waiting in tests: a test that waits waits for a condition, never for a fixed time.
#include <chrono>
#include <functional>
#include <thread>

namespace larkhome::testing {

// Polls `condition` until it holds or `timeout` passes; its last answer.
inline bool eventually(const std::function<bool()>& condition,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10),
                       std::chrono::milliseconds poll = std::chrono::milliseconds(10)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(poll);
    }
    return condition();
}

}  // namespace larkhome::testing
