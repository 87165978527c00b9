#pragma once
// Reading the master meter of a running program until it shows what a test waits for.

#include "support/HostProcess.h"

#include <chrono>
#include <thread>

namespace orvantix::test
{
/** Polls the master meter until the condition holds or ten seconds pass; the last reading. */
template <typename Condition>
double meterWhen (RunningHost& host, Condition&& condition)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds (10);
    double meter = -1.0;
    do
    {
        meter = (double) host.send (R"({"cmd":"status_lite"})")["meterL"];
        if (condition (meter))
            break;
        std::this_thread::sleep_for (std::chrono::milliseconds (20));
    } while (std::chrono::steady_clock::now() < until);
    return meter;
}
} // namespace orvantix::test
