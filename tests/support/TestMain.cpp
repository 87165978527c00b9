#include "platform/ThreadContract.h"
#include <JuceHeader.h>
#include <gtest/gtest.h>

namespace
{
// A test that made a message-thread-only call from another thread fails, by name, at its end.
class ThreadContractCheck : public ::testing::EmptyTestEventListener
{
    void OnTestStart (const ::testing::TestInfo&) override { orvantix::platform::ThreadContract::resetViolations(); }

    void OnTestEnd (const ::testing::TestInfo& info) override
    {
        using namespace orvantix::platform;
        if (ThreadContract::violationCount() == 0)
            return;
        std::fprintf (stderr, "%s.%s: %llu call(s) off the message thread, the latest of %s\n", info.test_suite_name(), info.name(),
                      (unsigned long long) ThreadContract::violationCount(), ThreadContract::lastViolation());
        failed = true;
    }

public:
    bool failed = false;
};
} // namespace

// Tests that touch the message manager need JUCE initialised once for the whole program.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);
    juce::ScopedJuceInitialiser_GUI juceInit;
    auto* check = new ThreadContractCheck();
    ::testing::UnitTest::GetInstance()->listeners().Append (check); // owned by GoogleTest
    const int result = RUN_ALL_TESTS();
    return result != 0 || check->failed ? 1 : 0;
}
