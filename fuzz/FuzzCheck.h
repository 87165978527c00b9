#pragma once
// The check every fuzz target shares: a broken promise of the code under test is a finding.

#include <cstdio>
#include <cstdlib>

namespace orvantix::fuzz
{

// Ends the run as a finding (libFuzzer saves the input) when a reader breaks a promise it makes.
inline void require (bool holds, const char* promise)
{
    if (holds)
        return;
    std::fprintf (stderr, "broken promise: %s\n", promise);
    std::abort();
}

} // namespace orvantix::fuzz
