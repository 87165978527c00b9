// Message thread: the device instances brought in line with the session's device chains. The slots do the loads
// and restores (hosting/DeviceSlotsSessionSync.cpp); the engine names the devices and the open device's format.

#include "engine/HostEngine.h"
#include "platform/ThreadContract.h"

void HostEngine::syncDevicesFromSession (SessionIR& copy, std::vector<juce::String>* retiring, uint64_t needsGraph)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    juce::Array<SessionDeviceIR*> devices;
    auto collect = [&] (juce::Array<SessionDeviceIR>& chain)
    {
        for (auto& d : chain)
            devices.add (&d);
    };
    for (auto& t : copy.tracks)
        collect (t.devices);
    for (auto& g : copy.groups)
        collect (g.devices);
    collect (copy.masterDevices);

    auto* running = audioDevice.manager().getCurrentAudioDevice();
    const double rate = running != nullptr ? running->getCurrentSampleRate() : 48000.0;
    const int block = running != nullptr ? running->getCurrentBufferSizeSamples() : 512;
    deviceSlots.syncDevices (devices, rate, block, retiring, needsGraph);
}

void HostEngine::awaitGraphInPlay (uint64_t generation)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto* device = audioDevice.manager().getCurrentAudioDevice();
    if (device == nullptr || ! device->isPlaying())
        return;   // no block runs: the next one to run takes the graph
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) graphHandOverWaitMs;
    while (blockScratch.playingGeneration() < generation && juce::Time::getMillisecondCounter() < deadline)
        juce::Thread::sleep (1);
}
