#include <JuceHeader.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

// The message thread of this suite is a thread of its own running the real dispatch loop; the tests talk to servers
// from the main thread meanwhile.
int main (int argc, char** argv)
{
    ::testing::InitGoogleTest (&argc, argv);

    std::promise<void> ready;
    std::thread messageThread ([&ready] {
        juce::ScopedJuceInitialiser_GUI juceInit;
        ready.set_value();
        juce::MessageManager::getInstance()->runDispatchLoop();
    });
    ready.get_future().wait();

    const int result = RUN_ALL_TESTS();

    // Stopped from the message thread itself: stopping from here would race the loop's exit, which
    // deletes the message manager while this thread still writes its quit flag. The stop waits until the
    // post has returned: the post still touches the message queue after the message is in it, and the
    // loop's exit deletes that queue.
    std::promise<void> posted;
    juce::MessageManager::callAsync ([done = posted.get_future().share()] {
        done.wait();
        juce::MessageManager::getInstance()->stopDispatchLoop();
    });
    posted.set_value();
    messageThread.join();
    return result;
}
