#pragma once
// How a device hands a value from the audio thread to its own parameters without touching JUCE's
// notification paths there (they take the parameter's listener lock): the audio thread stores the
// value into an atomic slot, and the message thread later sets the parameter from the latest one.

#include <JuceHeader.h>
#include <atomic>
#include <deque>
#include <functional>
#include <vector>

/** One output parameter fed from the audio thread. The audio thread calls publish() (an atomic
    store, no lock, no allocation); the message thread calls deliver(), which sets the parameter
    with its notification when a value arrived since the last delivery. A client that overwrites
    the parameter in between keeps its value until the next publication replaces it. */
class BuiltinPublishedValue
{
public:
    explicit BuiltinPublishedValue (juce::RangedAudioParameter& target) noexcept : parameter (target) {}

    /** Audio thread: the plain value, held to the parameter's range. */
    void publish (float plainValue) noexcept
    {
        const auto& range = parameter.getNormalisableRange();
        const float held = juce::jlimit (range.start, range.end, plainValue);
        publishNormalised (range.convertTo0to1 (held));
    }

    /** Audio thread: a value already in 0..1 (held there). */
    void publishNormalised (float normalised) noexcept
    {
        latest.store (juce::jlimit (0.0f, 1.0f, normalised), std::memory_order_relaxed);
        fresh.store (true, std::memory_order_release);
    }

    /** Message thread: sets the parameter from the latest published value; false when nothing new. */
    bool deliver()
    {
        if (! fresh.exchange (false, std::memory_order_acquire))
            return false;
        parameter.setValueNotifyingHost (latest.load (std::memory_order_relaxed));
        return true;
    }

    juce::RangedAudioParameter& target() const noexcept { return parameter; }

private:
    juce::RangedAudioParameter& parameter;
    std::atomic<float> latest { 0.0f };
    std::atomic<bool> fresh { false };
};

/** A plain value (a number or a flag) that the audio thread hands to the message thread, for a
    device whose result is not a parameter (its latency, a rebuild it asks for). The audio thread
    calls publish() (atomic stores, no lock, no allocation); the message thread calls take(),
    which yields the latest value when one was published since the last take (a take that runs
    between a publication's value and its flag sees that value again at the next take). */
template <typename T>
class BuiltinPublishedSlot
{
public:
    static_assert (std::atomic<T>::is_always_lock_free, "the audio thread may only store lock-free");

    void publish (T value) noexcept
    {
        latest.store (value, std::memory_order_relaxed);
        fresh.store (true, std::memory_order_release);
    }

    /** Message thread: true with the latest value when one arrived since the last take. */
    bool take (T& value) noexcept
    {
        if (! fresh.exchange (false, std::memory_order_acquire))
            return false;
        value = latest.load (std::memory_order_relaxed);
        return true;
    }

private:
    std::atomic<T> latest { T {} };
    std::atomic<bool> fresh { false };
};

/** A device's published values and the message-thread timer that delivers them. Values are added
    at construction (message thread); a reference to an added value stays valid. */
class BuiltinPublisher : private juce::Timer
{
public:
    static constexpr int deliveryIntervalMs = 30;

    BuiltinPublisher() = default;
    ~BuiltinPublisher() override { stopTimer(); }

    /** Message thread, at construction: the slot of an output parameter; starts the deliveries. */
    BuiltinPublishedValue& add (juce::RangedAudioParameter& parameter)
    {
        auto& value = values.emplace_back (parameter);
        if (! isTimerRunning())
            startTimer (deliveryIntervalMs);
        return value;
    }

    /** Message thread, at construction: an action of the device's own run at every delivery
        after the values (it takes its BuiltinPublishedSlot and acts on what arrived); starts the
        deliveries. */
    void addDelivery (std::function<void()> action)
    {
        actions.push_back (std::move (action));
        if (! isTimerRunning())
            startTimer (deliveryIntervalMs);
    }

    /** Message thread: delivers every value published since the last call, in the order added,
        then runs the added actions. The timer calls this; callers that need the values at once
        may call it too. */
    void deliverAll()
    {
        for (auto& value : values)
            value.deliver();
        for (auto& action : actions)
            action();
    }

private:
    void timerCallback() override { deliverAll(); }

    std::deque<BuiltinPublishedValue> values;
    std::vector<std::function<void()>> actions;
};
