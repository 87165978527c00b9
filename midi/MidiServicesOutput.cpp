// Audio thread: MIDI clock and MIDI output. Every send tries the port lock once and never waits;
// the outputs only queue bytes (no system call, no allocation). The control thread's resync request
// is the one exception, and writes only two atomics.
#include "midi/MidiServices.h"

#include "platform/RtRealtimeProbes.h"
#include <cmath>

bool MidiServices::tryPortLockForSend() noexcept
{
    if (portLock.try_lock())
        return true;
    portLockMisses.fetch_add (1, std::memory_order_relaxed);
    if (RtRealtimeProbes::isAudioThread())
        RtRealtimeProbes::skippedNonessential().fetch_add (1, std::memory_order_relaxed);
    return false;
}

void MidiServices::countSend() noexcept
{
    if (RtRealtimeProbes::isAudioThread())
        RtRealtimeProbes::socketCalls().fetch_add (1, std::memory_order_relaxed);
}

template <typename Fn>
void MidiServices::forEachOpenOutput (const juce::String& id, Fn&& fn)
{
    for (auto& o : openOutputs)
        if (o.id == id && o.port != nullptr)
            fn (*o.port);
}

void MidiServices::sendBufferTo (orvantix::platform::MidiOutputPort& port, const juce::MidiBuffer& midi) noexcept
{
    for (const auto event : midi)
    {
        port.send (event.data, event.numBytes);
        countSend();
    }
}

void MidiServices::sendClockForBlock (bool playing, double bpm, double beats, int numSamples, double sampleRate) noexcept
{
    const bool resync = resyncRequested.exchange (false, std::memory_order_acq_rel);
    const double resyncAt = resync ? resyncBeats.load (std::memory_order_acquire) : 0.0;
    clockSchedule.planBlock (resync, resyncAt, playing, bpm, beats, numSamples, sampleRate);
    if (! clockSchedule.hasPending() || ! tryPortLockForSend())
        return;
    clockSchedule.flush ([this] (const uint8_t* bytes, int size) noexcept {
        for (const auto& entry : outputEntries)
            if (entry.sync)
                forEachOpenOutput (entry.id, [&] (orvantix::platform::MidiOutputPort& port) {
                    port.send (bytes, size);
                    countSend();
                });
    });
    portLock.unlock();
}

void MidiServices::sendTrackMidiToOutputs (const juce::MidiBuffer& midi) noexcept
{
    if (midi.isEmpty() || ! tryPortLockForSend())
        return;
    for (const auto& entry : outputEntries)
        if (entry.track)
            forEachOpenOutput (entry.id, [&] (orvantix::platform::MidiOutputPort& port) { sendBufferTo (port, midi); });
    portLock.unlock();
}

void MidiServices::sendMidiToPort (const char* portId, const juce::MidiBuffer& midi) noexcept
{
    if (midi.isEmpty() || portId == nullptr || portId[0] == 0 || ! tryPortLockForSend())
        return;
    for (auto& o : openOutputs)
        if (o.id == portId && o.port != nullptr)
        {
            sendBufferTo (*o.port, midi);
            break;
        }
    portLock.unlock();
}

void MidiServices::requestResync (double beats) noexcept
{
    // A song position holds at most 16383 sixteenths; anything outside is limited here, in double,
    // before any conversion.
    const double position = std::isnan (beats) ? 0.0 : juce::jlimit (0.0, 16383.0 / 4.0, beats);
    resyncBeats.store (position, std::memory_order_release);
    resyncRequested.store (true, std::memory_order_release);
}
