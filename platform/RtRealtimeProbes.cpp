/*
 * Defines a callback depth that each thread has to itself and two counters that all threads share.
 */
#include "platform/RtRealtimeProbes.h"

thread_local int RtRealtimeProbes::audioDepth = 0;

std::atomic<uint64_t>& RtRealtimeProbes::skippedNonessential() noexcept
{
    static std::atomic<uint64_t> count { 0 };
    return count;
}

std::atomic<uint64_t>& RtRealtimeProbes::socketCalls() noexcept
{
    static std::atomic<uint64_t> count { 0 };
    return count;
}
