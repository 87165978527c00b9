#pragma once
// A paced audio device for machines without sound hardware. Its thread calls the audio callback
// at the chosen rate and block size, feeding silence as input and discarding the output.

#include <JuceHeader.h>
#include <atomic>
#include <thread>

namespace orvantix::platform
{

class HeadlessAudioIODevice final : public juce::AudioIODevice
{
public:
    static constexpr int numOutputs = 16;
    static constexpr int numInputs = 2;

    explicit HeadlessAudioIODevice (const juce::String& deviceName);
    ~HeadlessAudioIODevice() override;

    juce::StringArray getOutputChannelNames() override;
    juce::StringArray getInputChannelNames() override;
    juce::Array<double> getAvailableSampleRates() override;
    juce::Array<int> getAvailableBufferSizes() override;
    int getDefaultBufferSize() override { return 512; }

    juce::String open (const juce::BigInteger& inputChannels, const juce::BigInteger& outputChannels,
                       double sampleRate, int bufferSizeSamples) override;
    void close() override;
    bool isOpen() override { return opened; }
    void start (juce::AudioIODeviceCallback* callback) override;
    void stop() override;
    bool isPlaying() override { return running.load (std::memory_order_acquire); }
    juce::String getLastError() override { return {}; }

    int getCurrentBufferSizeSamples() override { return bufferSize; }
    double getCurrentSampleRate() override { return rate; }
    int getCurrentBitDepth() override { return 32; }
    juce::BigInteger getActiveOutputChannels() const override { return activeOutputs; }
    juce::BigInteger getActiveInputChannels() const override { return activeInputs; }
    int getOutputLatencyInSamples() override { return bufferSize; }
    int getInputLatencyInSamples() override { return bufferSize; }

    // Blocks delivered since the device was created.
    uint64_t blocksDelivered() const noexcept { return blocks.load (std::memory_order_relaxed); }

private:
    void pace();

    bool opened = false;
    double rate = 48000.0;
    int bufferSize = 512;
    juce::BigInteger activeInputs, activeOutputs;
    juce::AudioBuffer<float> inputStorage, outputStorage;
    juce::HeapBlock<const float*> inputPointers;
    juce::HeapBlock<float*> outputPointers;
    int activeInputCount = 0, activeOutputCount = 0;

    juce::AudioIODeviceCallback* callback = nullptr;
    std::atomic<bool> running { false };
    std::atomic<bool> stopRequested { false };
    std::atomic<uint64_t> blocks { 0 };
    std::thread thread;
};

class HeadlessAudioIODeviceType final : public juce::AudioIODeviceType
{
public:
    static constexpr const char* typeName = "Headless";
    static constexpr const char* deviceName = "Headless Output";

    HeadlessAudioIODeviceType() : juce::AudioIODeviceType (typeName) {}

    void scanForDevices() override {}
    juce::StringArray getDeviceNames (bool wantInputNames) const override;
    int getDefaultDeviceIndex (bool) const override { return 0; }
    int getIndexOfDevice (juce::AudioIODevice* device, bool asInput) const override;
    bool hasSeparateInputsAndOutputs() const override { return false; }
    juce::AudioIODevice* createDevice (const juce::String& outputDeviceName, const juce::String& inputDeviceName) override;
};

// The engine's device manager: JUCE's own Linux device types (ALSA, then JACK while a server runs)
// first, the headless type last, so real hardware or a running JACK server is preferred and a bare
// machine still has a device.
class PlatformAudioDeviceManager : public juce::AudioDeviceManager
{
protected:
    void createAudioDeviceTypes (juce::OwnedArray<juce::AudioIODeviceType>& types) override;
};

} // namespace orvantix::platform
