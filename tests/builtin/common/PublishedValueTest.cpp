// Values published from another thread reach the parameter only when the message thread delivers
// them, held to the range, and the parameter's listeners hear of them on the delivering thread.

#include "builtin/common/BuiltinPublishedValue.h"

#include <gtest/gtest.h>
#include <thread>

namespace
{
struct CallCounter : juce::AudioProcessorParameter::Listener
{
    void parameterValueChanged (int, float v) override
    {
        ++calls;
        last = v;
        thread = std::this_thread::get_id();
    }
    void parameterGestureChanged (int, bool) override {}
    int calls = 0;
    float last = -1.0f;
    std::thread::id thread;
};

struct PublishedValueTest : ::testing::Test
{
    // 0..2000 Hz, the shape of a measured frequency.
    juce::AudioParameterFloat parameter { juce::ParameterID { "frequency", 1 }, "Frequency",
                                          juce::NormalisableRange<float> (0.0f, 2000.0f, 0.01f), 0.0f };
    CallCounter counter;
    void SetUp() override { parameter.addListener (&counter); }
    void TearDown() override { parameter.removeListener (&counter); }
};
} // namespace

TEST_F (PublishedValueTest, AudioThreadValueArrivesOnlyAtDeliveryOnTheDeliveringThread)
{
    BuiltinPublishedValue value (parameter);
    std::thread audio ([&] {
        for (int i = 1; i <= 1000; ++i)
            value.publish ((float) i);
    });
    audio.join();

    EXPECT_EQ (counter.calls, 0) << "publishing must not notify";
    EXPECT_FLOAT_EQ (parameter.get(), 0.0f);

    EXPECT_TRUE (value.deliver());
    EXPECT_EQ (counter.calls, 1);
    EXPECT_EQ (counter.thread, std::this_thread::get_id());
    EXPECT_FLOAT_EQ (parameter.get(), 1000.0f) << "the latest value wins";

    EXPECT_FALSE (value.deliver()) << "nothing new since the last delivery";
    EXPECT_EQ (counter.calls, 1);
}

TEST_F (PublishedValueTest, ValuesAreHeldToTheRange)
{
    BuiltinPublishedValue value (parameter);
    const struct { float published, expected; } cases[] {
        { -5.0f, 0.0f }, { 2500.0f, 2000.0f }, { 440.37f, 440.37f }, { 0.0f, 0.0f },
    };
    for (const auto& c : cases)
    {
        value.publish (c.published);
        ASSERT_TRUE (value.deliver());
        EXPECT_NEAR (parameter.get(), c.expected, 0.006f) << c.published;
    }
    value.publishNormalised (1.7f);
    value.deliver();
    EXPECT_FLOAT_EQ (parameter.get(), 2000.0f);
}

TEST_F (PublishedValueTest, ClientOverwriteHoldsUntilTheNextPublication)
{
    BuiltinPublishedValue value (parameter);
    value.publish (100.0f);
    value.deliver();
    parameter.setValueNotifyingHost (parameter.convertTo0to1 (1500.0f));
    EXPECT_FALSE (value.deliver());
    EXPECT_FLOAT_EQ (parameter.get(), 1500.0f);
    value.publish (220.0f);
    value.deliver();
    EXPECT_FLOAT_EQ (parameter.get(), 220.0f);
}

TEST_F (PublishedValueTest, PublisherDeliversEveryAddedValue)
{
    juce::AudioParameterFloat second { juce::ParameterID { "cents", 1 }, "Cents",
                                       juce::NormalisableRange<float> (-50.0f, 50.0f, 0.1f), 0.0f };
    BuiltinPublisher publisher;
    auto& a = publisher.add (parameter);
    auto& b = publisher.add (second);
    std::thread audio ([&] {
        a.publish (440.0f);
        b.publish (-12.5f);
    });
    audio.join();
    publisher.deliverAll();
    EXPECT_FLOAT_EQ (parameter.get(), 440.0f);
    EXPECT_FLOAT_EQ (second.get(), -12.5f);
}

TEST_F (PublishedValueTest, DeliveriesWhilePublishingSeeOnlyPublishedValuesInOrder)
{
    BuiltinPublishedValue value (parameter);
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        for (int i = 1; i <= 20000; ++i)
            value.publish ((float) (i % 2000));
        done = true;
    });
    float last = -1.0f;
    int wrapped = 0;
    while (! done.load())
        if (value.deliver())
        {
            const float v = parameter.get();
            EXPECT_EQ (v, std::round (v)) << "only whole values were published";
            wrapped += v < last ? 1 : 0;
            last = v;
        }
    audio.join();
    value.deliver();
    EXPECT_FLOAT_EQ (parameter.get(), (float) (20000 % 2000));
    EXPECT_LE (wrapped, 10) << "deliveries follow the publications' order";
}

TEST (PublishedSlotTest, TakesTheLatestPublicationAndNothingWithoutOne)
{
    BuiltinPublishedSlot<int> slot;
    int v = -1;
    EXPECT_FALSE (slot.take (v));
    slot.publish (7);
    slot.publish (9);
    ASSERT_TRUE (slot.take (v));
    EXPECT_EQ (v, 9) << "the latest publication wins";
    EXPECT_FALSE (slot.take (v)) << "nothing new, nothing taken";

    // From another thread: the taker sees only published values, never going backwards, and the
    // last. (A take between a publication's value and its flag sees the value twice.)
    std::atomic<bool> done { false };
    std::thread audio ([&] {
        for (int i = 1; i <= 20000; ++i)
            slot.publish (i);
        done = true;
    });
    int last = 0;
    while (! done.load())
        if (slot.take (v))
        {
            EXPECT_GE (v, last);
            last = v;
        }
    audio.join();
    if (slot.take (v))
        last = v;
    EXPECT_EQ (last, 20000);
}

TEST (PublishedSlotTest, PublisherRunsAddedDeliveriesAfterTheValues)
{
    juce::AudioParameterFloat parameter { juce::ParameterID { "latency", 1 }, "Latency", juce::NormalisableRange<float> (0.0f, 100.0f), 0.0f };
    BuiltinPublisher publisher;
    auto& value = publisher.add (parameter);
    BuiltinPublishedSlot<int> slot;
    std::vector<float> seenByAction;
    int delivered = -1;
    publisher.addDelivery ([&] {
        seenByAction.push_back (parameter.get());
        slot.take (delivered);
    });
    value.publish (25.0f);
    slot.publish (480);
    publisher.deliverAll();
    ASSERT_EQ (seenByAction.size(), 1u);
    EXPECT_NEAR (seenByAction[0], 25.0f, 1e-3) << "actions run after the values are delivered";
    EXPECT_EQ (delivered, 480);
}
