#pragma once
// Waiting on a condition in tests: never a fixed sleep, always a bounded wait.

#include <chrono>
#include <thread>

namespace orvantix::test
{
// Polls `ready` every 2 ms until it holds (true) or timeoutMs passed (false).
template <typename Ready>
bool waitFor (Ready&& ready, int timeoutMs = 15000)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (timeoutMs);
    while (! ready())
    {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for (std::chrono::milliseconds (2));
    }
    return true;
}
} // namespace orvantix::test
