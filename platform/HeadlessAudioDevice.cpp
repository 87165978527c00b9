/*
 * Stands in for a sound card with one thread and a steady clock. open() fixes the format and sizes
 * the buffers, start() takes the callback and launches the thread, and pace() calls it block by
 * block until stop() joins the thread. Apart from the atomics, the fields that thread reads have
 * no lock, so open() and close() stop it before they change anything. The device type offers this
 * device under one fixed name, and the device manager lists that type after the hardware ones.
 */
#include "platform/HeadlessAudioDevice.h"

#include "platform/JackWhenRunningDeviceType.h"

#include <chrono>
#include <pthread.h>

namespace orvantix::platform
{

HeadlessAudioIODevice::HeadlessAudioIODevice (const juce::String& name)
    : juce::AudioIODevice (name, HeadlessAudioIODeviceType::typeName)
{
}

HeadlessAudioIODevice::~HeadlessAudioIODevice() { close(); }

juce::StringArray HeadlessAudioIODevice::getOutputChannelNames()
{
    juce::StringArray names;
    for (int i = 1; i <= numOutputs; ++i)
        names.add ("Output " + juce::String (i));
    return names;
}

juce::StringArray HeadlessAudioIODevice::getInputChannelNames()
{
    juce::StringArray names;
    for (int i = 1; i <= numInputs; ++i)
        names.add ("Input " + juce::String (i));
    return names;
}

juce::Array<double> HeadlessAudioIODevice::getAvailableSampleRates() { return { 44100.0, 48000.0, 88200.0, 96000.0 }; }

juce::Array<int> HeadlessAudioIODevice::getAvailableBufferSizes() { return { 32, 64, 128, 256, 512, 1024, 2048, 4096 }; }

juce::String HeadlessAudioIODevice::open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                                          double sampleRate, int bufferSizeSamples)
{
    close();
    rate = sampleRate > 0 ? sampleRate : 48000.0;
    bufferSize = bufferSizeSamples > 0 ? bufferSizeSamples : getDefaultBufferSize();

    activeInputs = inputChannels;
    // Drops requested channels the device does not have. With bits 0 to 5 set, 5 + 1 - 2 = 4 bits
    // are cleared from bit 2 on; an empty mask has highest bit -1, and jmax turns the negative
    // count into 0.
    activeInputs.setRange (numInputs, juce::jmax (0, activeInputs.getHighestBit() + 1 - numInputs), false);
    activeOutputs = outputChannels;
    activeOutputs.setRange (numOutputs, juce::jmax (0, activeOutputs.getHighestBit() + 1 - numOutputs), false);
    activeInputCount = activeInputs.countNumberOfSetBits();
    activeOutputCount = activeOutputs.countNumberOfSetBits();

    // Everything the pacing thread touches is allocated here, never while it runs.
    inputStorage.setSize (juce::jmax (1, activeInputCount), bufferSize);
    // Clearing once is enough: the callback gets its inputs as pointers to const, so the silence
    // lasts.
    inputStorage.clear();
    outputStorage.setSize (juce::jmax (1, activeOutputCount), bufferSize);
    inputPointers.calloc ((size_t) juce::jmax (1, activeInputCount));
    outputPointers.calloc ((size_t) juce::jmax (1, activeOutputCount));
    for (int i = 0; i < activeInputCount; ++i)
        inputPointers[i] = inputStorage.getReadPointer (i);
    for (int i = 0; i < activeOutputCount; ++i)
        outputPointers[i] = outputStorage.getWritePointer (i);

    opened = true;
    return {};
}

void HeadlessAudioIODevice::close()
{
    stop();
    opened = false;
}

void HeadlessAudioIODevice::start (juce::AudioIODeviceCallback* newCallback)
{
    if (! opened || newCallback == nullptr)
        return;
    // Starting the callback that is already playing changes nothing, so it sees no needless stop
    // and restart.
    if (callback == newCallback && isPlaying())
        return;
    stop();
    callback = newCallback;
    // The callback prepares before the thread exists, so no block can reach it ahead of this call.
    callback->audioDeviceAboutToStart (this);
    stopRequested.store (false, std::memory_order_relaxed);
    running.store (true, std::memory_order_release);
    thread = std::thread ([this] { pace(); });
}

void HeadlessAudioIODevice::stop()
{
    // The join comes before audioDeviceStopped(), so no block is running or still to come when the
    // callback hears of the stop. A thread cannot join itself, so the callback must not call
    // stop() from within a block.
    if (thread.joinable())
    {
        stopRequested.store (true, std::memory_order_release);
        thread.join();
    }
    running.store (false, std::memory_order_release);
    // The exchange leaves null behind, so a repeated stop(), such as the one close() makes, does
    // not notify the callback twice.
    if (auto* old = std::exchange (callback, nullptr))
        old->audioDeviceStopped();
}

void HeadlessAudioIODevice::pace()
{
    pthread_setname_np (pthread_self(), "orvantix-audio");
    using clock = std::chrono::steady_clock;
    // 512 samples at 48000 Hz give a period of about 10.67 ms.
    const auto period = std::chrono::duration_cast<clock::duration> (std::chrono::duration<double> (bufferSize / rate));
    auto next = clock::now();
    const juce::AudioIODeviceCallbackContext context {};

    while (! stopRequested.load (std::memory_order_acquire))
    {
        callback->audioDeviceIOCallbackWithContext (activeInputCount > 0 ? inputPointers.get() : nullptr, activeInputCount,
                                                    outputPointers.get(), activeOutputCount, bufferSize, context);
        blocks.fetch_add (1, std::memory_order_relaxed);
        // Each deadline follows from the last one, not from the current time, so time spent in the
        // callback does not add up as drift. A delay of up to 8 periods, about 85 ms at 512
        // samples and 48000 Hz, is caught up, as sleep_until() returns at once for a past time.
        next += period;
        const auto now = clock::now();
        // After a long stall, resume the pace from now instead of delivering a burst of late blocks.
        if (next < now - 8 * period)
            next = now;
        std::this_thread::sleep_until (next);
    }
}

juce::StringArray HeadlessAudioIODeviceType::getDeviceNames (bool) const { return { deviceName }; }

int HeadlessAudioIODeviceType::getIndexOfDevice (juce::AudioIODevice* device, bool) const
{
    return device != nullptr && device->getName() == deviceName ? 0 : -1;
}

juce::AudioIODevice* HeadlessAudioIODeviceType::createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName)
{
    // The input name counts only when the output name is empty; with both empty the device is
    // still created. The caller owns the result.
    const auto wanted = outputDeviceName.isNotEmpty() ? outputDeviceName : inputDeviceName;
    if (wanted.isNotEmpty() && wanted != deviceName)
        return nullptr;
    return new HeadlessAudioIODevice (deviceName);
}

void PlatformAudioDeviceManager::createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types)
{
    if (auto* alsa = juce::AudioIODeviceType::createAudioIODeviceType_ALSA())
        types.add (alsa);
    if (auto* jack = juce::AudioIODeviceType::createAudioIODeviceType_JACK())
        types.add (new JackWhenRunningDeviceType (std::unique_ptr<juce::AudioIODeviceType> (jack)));
    types.add (new HeadlessAudioIODeviceType());
}

} // namespace orvantix::platform
