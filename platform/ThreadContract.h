#pragma once
// Checked thread contracts. A method documented as message-thread only opens with
// ORVANTIX_EXPECT_MESSAGE_THREAD(). In every build a call from another thread is counted and named,
// and the first one writes one line to standard error; the program goes on, since a user's session
// is worth more than the stop. The test programs fail any test that leaves a count behind, and the
// end-to-end tests fail on the line in the host's standard error. Debug builds also assert.
// Any thread.

#include <JuceHeader.h>
#include <cstdint>

namespace orvantix::platform::ThreadContract
{
// The text the first violation writes to standard error, before the method's name.
inline constexpr const char* violationBanner = "[thread-contract] called off the message thread: ";

// Notes a call of `where` from a thread other than the message thread. Without a message manager
// there is no message thread yet, and nothing is noted.
void expectMessageThread (const char* where) noexcept;

// Calls noted so far, and the method of the latest (null when none).
std::uint64_t violationCount() noexcept;
const char* lastViolation() noexcept;
void resetViolations() noexcept;
} // namespace orvantix::platform::ThreadContract

#define ORVANTIX_EXPECT_MESSAGE_THREAD() ::orvantix::platform::ThreadContract::expectMessageThread (__PRETTY_FUNCTION__)
