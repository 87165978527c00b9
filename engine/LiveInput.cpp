// Control thread: the setters and note commands. Audio thread (or a render thread while the callback is held): the
// block methods, which take no lock, allocate nothing (only MIDI storage may grow) and do no I/O.
#include "engine/LiveInput.h"

#include "hosting/PluginBridge.h"
#include "mix/MidiFloodPolicy.h"
#include "playback/TransportMath.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace
{
// A request's number as a 32-bit float, or the fallback when the number is not finite. A finite number beyond
// the float range becomes an infinity, which the caller's clamp brings to the end of the range.
float finiteOr (double value, float fallback) { return std::isfinite (value) ? (float) value : fallback; }
} // namespace

LiveInput::LiveInput (int midiBufferBytes)
{
    liveMidi.ensureSize ((size_t) midiBufferBytes);
    insertMidiCarry.ensureSize ((size_t) midiBufferBytes);
}

void LiveInput::noteOn (int note, float velocity)
{
    notes.push ({ LiveNoteCommand::noteOn, (std::uint8_t) juce::jlimit (0, 127, note),
                  (std::uint8_t) TransportMath::velocityToMidi (velocity) });
}

void LiveInput::noteOff (int note) { notes.pushNoteOff (note); }

void LiveInput::allNotesOff() { notes.pushAllNotesOff(); }

void LiveInput::programChange (int program) { notes.pushProgramChange (program); }

void LiveInput::controlChange (int controller, int value)
{
    notes.push ({ LiveNoteCommand::controller, (std::uint8_t) juce::jlimit (0, 127, controller),
                  (std::uint8_t) juce::jlimit (0, 127, value) });
}

bool LiveInput::queueParam (const juce::String& key, float value, int sampleOffset)
{
    return params.push (key.toRawUTF8(), value, std::max (sampleOffset, 0));
}

void LiveInput::setDryMonitor (bool enabled, float monitorGain, bool muteWet)
{
    dryMonitorEnabled.store (enabled, std::memory_order_release);
    dryMonitorGain.store (std::isfinite (monitorGain) ? juce::jlimit (0.0f, SessionRules::maxGain, monitorGain) : SessionRules::defaultDryMonitorGain,
                          std::memory_order_release);
    dryMonitorMuteWet.store (muteWet, std::memory_order_release);
    if (! enabled)
        LiveVoices::resetMonitorVoices (monitorVoices);
}

void LiveInput::setTestTone (bool enabled, double volumeDb, double frequencyHz)
{
    testToneEnabled.store (enabled, std::memory_order_relaxed);
    const float level = juce::jlimit (-60.0f, 0.0f, finiteOr (volumeDb, -36.0f));
    testToneGain.store (juce::Decibels::decibelsToGain (level, -100.0f), std::memory_order_relaxed);
    testToneFrequency.store (juce::jlimit (20.0f, 20000.0f, finiteOr (frequencyHz, 440.0f)), std::memory_order_relaxed);
}

void LiveInput::setCpuSimulator (double percent)
{
    cpuSimulatorPercent.store (juce::jlimit (0.0f, 100.0f, finiteOr (percent, 0.0f)), std::memory_order_relaxed);
}

void LiveInput::setMasterGain (float requested)
{
    gain.store (std::isfinite (requested) ? juce::jlimit (0.0f, SessionRules::maxGain, requested) : SessionRules::defaultMasterGain,
                std::memory_order_release);
}

void LiveInput::setBypassed (bool on) { bypassed.store (on, std::memory_order_release); }

void LiveInput::takeNotes() noexcept
{
    liveMidi.clear();
    notes.drainInto (liveMidi);
}

void LiveInput::clearBlockMidi() noexcept
{
    insertMidiCarry.clear();
    liveMidi.clear();
}

void LiveInput::applyQueuedParameters (PluginBridge* primary) noexcept
{
    ParamAutomationFifo::Event events[ParamAutomationFifo::maxDrain];
    const int count = params.drainSorted (events);
    if (primary == nullptr)
    {
        pendingParamCount = 0;
        return;
    }

    // The slot is busy while the message thread works on the device; the changes it could not take are tried again
    // with the next block, before that block's own, and of several for one parameter the latest is kept.
    ParamAutomationFifo::Event keep[ParamAutomationFifo::maxDrain];
    int kept = 0;
    bool busy = false;
    auto offer = [&] (const ParamAutomationFifo::Event& e) noexcept
    {
        if (! busy && primary->setParamRealtime (e.paramId, e.value))
            return;
        busy = true;
        for (int k = 0; k < kept; ++k)
            if (std::strcmp (keep[k].paramId, e.paramId) == 0)
            {
                keep[k].value = e.value;
                return;
            }
        if (kept < ParamAutomationFifo::maxDrain)
            keep[kept++] = e;
    };
    for (int i = 0; i < pendingParamCount; ++i)
        offer (pendingParams[i]);
    for (int i = 0; i < count; ++i)
        offer (events[i]);
    std::copy (keep, keep + kept, pendingParams);
    pendingParamCount = kept;
}

void LiveInput::capBlockMidi (int numSamples, juce::MidiBuffer& scratch) noexcept
{
    scratch.clear();
    const auto cap = MidiFloodPolicy::applyCap (liveMidi, scratch, numSamples);
    liveMidi.swapWith (scratch);
    if (cap.capped)
        countFloodDrops ((std::uint64_t) cap.dropped);
}

void LiveInput::runMasterInsert (PluginBridge& primary, bool liveToPrimary, juce::AudioBuffer<float>& mix,
                                 juce::MidiBuffer& scratch) noexcept
{
    if (! liveToPrimary)
    {
        // The live notes belong to the note target in its track chain.
        insertMidiCarry.clear();
        scratch.clear();
        primary.processBlock (mix, scratch, nullptr);
        return;
    }

    // The slot is busy while the message thread reads or changes the device (its state, a parameter, its name).
    // The audio then passes unprocessed for that block, but its MIDI must not be lost (a lost note-off leaves a
    // note hanging): it waits, at the start of the next block and ahead of that block's own events. The device
    // still gets at most the flood cap's number of events a block; what a flood adds beyond it is dropped and counted.
    auto keepCapped = [this] (juce::MidiBuffer& into, int& kept, const juce::MidiMessageMetadata& event, int position) noexcept
    {
        if (kept < MidiFloodPolicy::maxEventsPerBlock)
        {
            into.addEvent (event.data, event.numBytes, position);
            ++kept;
        }
        else
        {
            countFloodDrops (1);
        }
    };

    if (! insertMidiCarry.isEmpty())
    {
        int kept = insertMidiCarry.getNumEvents();
        for (const auto event : liveMidi)
            keepCapped (insertMidiCarry, kept, event, event.samplePosition);
        liveMidi.swapWith (insertMidiCarry);
        insertMidiCarry.clear();
    }
    if (primary.processBlock (mix, liveMidi, nullptr))
        return;

    int carried = 0;
    for (const auto event : liveMidi)
        keepCapped (insertMidiCarry, carried, event, 0);
}

void LiveInput::followMonitorVoices() noexcept
{
    if (! liveMidi.isEmpty())
        LiveVoices::updateMonitorVoices (monitorVoices, liveMidi);
}

void LiveInput::renderMonitorVoices (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept
{
    if (mix.getNumChannels() >= 2)
        LiveVoices::renderMonitorVoices (monitorVoices, mix.getWritePointer (0), mix.getWritePointer (1), numSamples, sampleRate,
                                         dryMonitorLevel());
}

void LiveInput::renderPreview (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept
{
    LiveVoices::updatePreviewVoice (previewVoice, liveMidi);
    LiveVoices::renderPreviewVoice (previewVoice, mix, numSamples, sampleRate);
}

void LiveInput::renderTestTone (juce::AudioBuffer<float>& mix, int numSamples, double sampleRate) noexcept
{
    if (testToneEnabled.load (std::memory_order_relaxed) && mix.getNumChannels() >= 1)
        LiveVoices::renderTestTone (mix.getWritePointer (0), mix.getNumChannels() >= 2 ? mix.getWritePointer (1) : nullptr,
                                    numSamples, sampleRate, testToneFrequency.load (std::memory_order_relaxed),
                                    testToneGain.load (std::memory_order_relaxed), testTonePhase);
}

void LiveInput::simulateLoad (int numSamples, double sampleRate) const noexcept
{
    const float simulated = cpuSimulatorPercent.load (std::memory_order_relaxed);
    if (simulated > 0.0f && sampleRate > 0.0)
    {
        const double seconds = numSamples / sampleRate * simulated / 100.0;
        const auto until = juce::Time::getHighResolutionTicks() + (juce::int64) (seconds * (double) juce::Time::getHighResolutionTicksPerSecond());
        while (juce::Time::getHighResolutionTicks() < until)
        {
        }
    }
}
