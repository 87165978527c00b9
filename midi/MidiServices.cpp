// Called from several threads; every function the audio thread calls says so in the header.
#include "midi/MidiServices.h"

#include "engine/RtRealtimeProbes.h"
#include <cmath>
#include <mutex>

namespace
{
thread_local float followerEnvelope = 0.0f;
}

MidiServices::MidiServices() = default;

MidiServices::~MidiServices()
{
    std::lock_guard<orvantix::platform::RecursivePriorityMutex> guard (portLock);
    outputs.clear();
}

void MidiServices::checkClockTimeout (double nowSeconds) noexcept
{
    if (! clockLock.tryEnter())
        return;
    if (tickSeen && nowSeconds - lastTickSeconds > 0.5)
    {
        clockStopped = true;
        measuredBpm = lastGoodBpm;
        tickSeen = false;
        acceptedBeats = 0;
    }
    clockBpm.store (measuredBpm, std::memory_order_release);
    clockActive.store (! clockStopped && acceptedBeats > 0, std::memory_order_release);
    clockLock.exit();
}

void MidiServices::processTempoFollowerInput (const float* const* inputs, int numInputs, int numSamples, double sampleRate) noexcept
{
    if (! followerRunning.load (std::memory_order_acquire) || sampleRate <= 0.0)
    {
        followerActivity.store (followerActivity.load (std::memory_order_relaxed) * 0.95f, std::memory_order_relaxed);
        return;
    }
    const int pair = juce::jlimit (0, 3, followerInputPair.load (std::memory_order_relaxed));
    const int first = pair * 2, second = first + 1;
    if (inputs == nullptr || first >= numInputs || inputs[first] == nullptr)
        return;
    const float* a = inputs[first];
    const float* b = second < numInputs ? inputs[second] : nullptr;

    float blockPeak = 0.0f;
    for (int i = 0; i < numSamples; ++i)
    {
        const float level = b != nullptr ? 0.5f * (std::abs (a[i]) + std::abs (b[i])) : std::abs (a[i]);
        blockPeak = juce::jmax (blockPeak, level);
        const float previous = followerEnvelope;
        const float coefficient = level > previous ? 0.01f : 0.05f;
        followerEnvelope = previous + coefficient * (level - previous);
        const double now = followerClock + i / sampleRate;
        if (followerEnvelope > 0.08f && previous <= 0.08f && (lastOnsetSeconds < 0.0 || now - lastOnsetSeconds > 0.12))
        {
            if (lastOnsetSeconds >= 0.0)
            {
                const double interval = now - lastOnsetSeconds;
                if (interval > 0.2 && interval < 2.0)
                {
                    intervals[intervalNext] = interval;
                    intervalNext = (intervalNext + 1) % 8;
                    intervalCount = juce::jmin (intervalCount + 1, 8);
                    if (intervalCount >= 3)
                    {
                        double sum = 0.0;
                        for (int k = 0; k < intervalCount; ++k)
                            sum += intervals[k];
                        const double tempo = 60.0 / (sum / intervalCount);
                        if (tempo >= 40.0 && tempo <= 240.0)
                            followedBpm.store (tempo, std::memory_order_release);
                    }
                }
            }
            lastOnsetSeconds = now;
        }
    }
    followerClock += numSamples / sampleRate;
    followerActivity.store (juce::jmax (blockPeak, 0.9f * followerActivity.load (std::memory_order_relaxed)), std::memory_order_relaxed);
}

void MidiServices::sendSongPosition (double beats) noexcept
{
    const int sixteenths = juce::jlimit (0, 16383, (int) std::floor (juce::jmax (0.0, beats) * 4.0));
    const auto message = juce::MidiMessage::songPositionPointer (sixteenths);
    for (auto& o : outputs)
        if (o.sync && o.port != nullptr)
            o.port->sendMessageNow (message);
}

void MidiServices::sendClockByte (uint8_t byte) noexcept
{
    const juce::MidiMessage message (byte);
    for (auto& o : outputs)
        if (o.sync && o.port != nullptr)
            o.port->sendMessageNow (message);
}

void MidiServices::sendClockForBlock (bool playing, double bpm, double beats, int numSamples, double sampleRate) noexcept
{
    const bool locked = portLock.try_lock();
    if (! locked)
        portLockMisses.fetch_add (1, std::memory_order_relaxed);

    if (resyncRequested.exchange (false, std::memory_order_acq_rel))
    {
        if (locked)
        {
            sendSongPosition (resyncBeats.load (std::memory_order_acquire));
            sendClockByte (0xFB);
        }
        tickPhase = 0.0;
    }
    if (playing && ! wasPlaying)
    {
        if (locked)
        {
            sendSongPosition (beats);
            sendClockByte (0xFA);
        }
        tickPhase = 0.0;
    }
    else if (! playing && wasPlaying)
    {
        if (locked)
            sendClockByte (0xFC);
    }
    if (playing && bpm > 0.0 && sampleRate > 0.0)
    {
        tickPhase += bpm / 60.0 / sampleRate * 24.0 * numSamples;
        while (tickPhase >= 1.0)
        {
            tickPhase -= 1.0;
            if (locked)
                sendClockByte (0xF8);
        }
    }
    wasPlaying = playing;
    if (locked)
        portLock.unlock();
}

void MidiServices::sendTrackMidiToOutputs (const juce::MidiBuffer& midi) noexcept
{
    if (midi.isEmpty())
        return;
    if (! portLock.try_lock())
    {
        portLockMisses.fetch_add (1, std::memory_order_relaxed);
        if (RtRealtimeProbes::isAudioThread())
            RtRealtimeProbes::skippedNonessential().fetch_add (1, std::memory_order_relaxed);
        return;
    }
    for (auto& o : outputs)
        if (o.trackMidi && o.port != nullptr)
            for (const auto m : midi)
                o.port->sendMessageNow (m.getMessage());
    portLock.unlock();
}

bool MidiServices::pushTrackEvent (const TrackEvent& e) noexcept
{
    const auto w = trackWrite.load (std::memory_order_relaxed);
    if (w - trackRead.load (std::memory_order_acquire) >= (uint32_t) trackRingSlots)
        return false;
    trackRing[w % trackRingSlots] = e;
    trackWrite.store (w + 1, std::memory_order_release);
    return true;
}

int MidiServices::drainTrackEvents (TrackMidiEvent* out, int maxEvents) noexcept
{
    const auto w = trackWrite.load (std::memory_order_acquire);
    auto r = trackRead.load (std::memory_order_relaxed);
    int written = 0;
    for (; r != w && written < maxEvents; ++r)
    {
        const auto& e = trackRing[r % trackRingSlots];
        const int channel = juce::jlimit (1, 16, (int) e.channel);
        auto& t = out[written++];
        t.portHash = e.portHash;
        t.length = 3;
        switch (e.type)
        {
            case 1: t.bytes[0] = (uint8_t) (0x90 + channel - 1); t.bytes[1] = e.note & 0x7F; t.bytes[2] = juce::jmin<uint8_t> (e.velocity, 127); break;
            case 2: t.bytes[0] = (uint8_t) (0x80 + channel - 1); t.bytes[1] = e.note & 0x7F; t.bytes[2] = 0; break;
            case 3: t.bytes[0] = (uint8_t) (0xB0 + channel - 1); t.bytes[1] = 123; t.bytes[2] = 0; break;
            default: t.bytes[0] = t.bytes[1] = t.bytes[2] = 0; t.length = 2; break;
        }
    }
    trackRead.store (r, std::memory_order_release);
    return written;
}
