#pragma once
// The audio device and what the engine keeps of it: the device manager, the channels chosen for each side, whether
// the input side is open, the channel counts of the running blocks, the input block the callback copied, and the
// channel counts seen for each device name (for the device list).
//
// Threads: the message thread opens, reconfigures and closes the device and makes the channel choices; the audio
// thread writes the input block and the channel counts of each block; a render thread reads the input block while
// the callback is held; any thread reads the atomics (inputOpen and the channel counts).

#include "platform/HeadlessAudioDevice.h"
#include "platform/RecursivePriorityMutex.h"

#include <JuceHeader.h>
#include <atomic>
#include <map>
#include <utility>

class AudioDeviceState
{
public:
    using Manager = orvantix::platform::PlatformAudioDeviceManager;

    Manager& manager() noexcept { return deviceManager; }
    const Manager& manager() const noexcept { return deviceManager; }
    // The current device type, else the first one (null without any). Message thread.
    juce::AudioIODeviceType* currentType();

    // Notes the device's channel counts under its output and input device names. Message thread.
    void rememberChannelCounts (juce::AudioIODevice& device);
    // The current type's output device names, then its input device names, each an object with "name", "isInput",
    // "label" and, once seen, "inputChannels" and "outputChannels". Message thread.
    juce::var listDevices();

    // A channel choice belongs to the device it was made for: another device of that side forgets it.
    void forgetChoice (bool inputSide);
    // Chooses the channels of one side (bit k: channel k + 1).
    void choose (bool inputSide, const juce::BigInteger& channels);
    // The channels of one side to open on a device that has `deviceChannels` of them: the choice within them (an
    // empty one keeps input 1, or outputs 1 and 2), else every channel.
    juce::BigInteger channelsToOpen (bool inputSide, int deviceChannels) const;
    // The first 32 inputs as chosen, for the reports; unset until an input choice is made. Message thread.
    bool inputMaskSet() const noexcept { return inputChannelMaskSet; }
    uint32_t inputMask() const noexcept { return inputChannelMask; }

    // Whether the device's input side is open. Any thread.
    bool inputOpen() const noexcept { return inputIsOpen.load (std::memory_order_acquire); }
    void setInputOpen (bool open) noexcept { inputIsOpen.store (open, std::memory_order_release); }
    // The channels of the running blocks (the device's active channels until a block says otherwise). Any thread.
    int outputChannels() const noexcept { return outputChannelCount.load (std::memory_order_acquire); }
    int inputChannels() const noexcept { return inputChannelCount.load (std::memory_order_acquire); }
    void setOutputChannels (int count) noexcept { outputChannelCount.store (count, std::memory_order_release); }
    void setInputChannels (int count) noexcept { inputChannelCount.store (count, std::memory_order_release); }

    // The block's device input, as the callback copied it; sized while no block runs.
    juce::AudioBuffer<float>& inputBlock() noexcept { return inputBuffer; }
    const juce::AudioBuffer<float>& inputBlock() const noexcept { return inputBuffer; }

private:
    Manager deviceManager;
    juce::AudioBuffer<float> inputBuffer { 16, 0 };
    std::atomic<bool> inputIsOpen { false };
    std::atomic<int32_t> outputChannelCount { 2 }, inputChannelCount { 2 };

    // The channel choice of each side, and the first 32 inputs of the input choice.
    juce::BigInteger customInputChannels, customOutputChannels;
    bool useCustomInputChannels = false, useCustomOutputChannels = false;
    uint32_t inputChannelMask = 0xFFFFFFFFu;
    bool inputChannelMaskSet = false;

    // Device name to (inputs, outputs), for the labels of listDevices.
    orvantix::platform::RecursivePriorityMutex channelCacheLock;
    std::map<juce::String, std::pair<int, int>> channelCache;
};
