// A message-thread-only method called from another thread is counted and named, in release builds too,
// and the program goes on.

#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"
#include <gtest/gtest.h>
#include <thread>

TEST (ThreadContract, MessageThreadOnlyCallsFromElsewhereAreCountedAndNamed)
{
    using namespace orvantix::platform;
    HostEngine engine;
    engine.slots().findPlugin ("x"); // on the message thread: fine
    EXPECT_EQ (ThreadContract::violationCount(), 0u);

    std::thread other ([&engine] { engine.slots().findPlugin ("x"); });
    other.join();
    EXPECT_EQ (ThreadContract::violationCount(), 1u);
    ASSERT_NE (ThreadContract::lastViolation(), nullptr);
    EXPECT_TRUE (juce::String (ThreadContract::lastViolation()).contains ("DeviceSlots::findPlugin")) << ThreadContract::lastViolation();
    ThreadContract::resetViolations(); // shown; the check at the end of the test must not count it
}
