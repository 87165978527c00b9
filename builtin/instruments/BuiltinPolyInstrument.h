#pragma once
// What every built-in instrument has beyond its parameters and its voice: the twelve-voice pool,
// its preparation and reset, and the render frame around a per-voice value. Construction and
// preparation on the message thread; processBlock's rendering on the audio thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/instruments/BuiltinInstrumentFrame.h"
#include "builtin/instruments/BuiltinVoicePool.h"

class BuiltinPolyInstrument : public BuiltinInstrumentBase
{
public:
    using BuiltinInstrumentBase::BuiltinInstrumentBase;

    /** Stores the rate and makes every voice idle; the block size is not used (each block's
        length is its buffer's). */
    void prepareToPlay (double newSampleRate, int) override
    {
        sampleRate = newSampleRate;
        reset();
    }

    /** Every voice idle at once, without a release. */
    void reset() override { voices.reset(); }

    const BuiltinVoicePool& voicePool() const noexcept { return voices; }

protected:
    /** The output level every instrument has: "volume", −24 to 6 dB, default −6 unless given. */
    juce::AudioParameterFloat* addVolume (float defaultDb = -6.0f)
    {
        return BuiltinParams::addFloat (*this, "volume", "Volume", -24.0f, 6.0f, 0.1f, 1.0f, defaultDb);
    }

    /** Runs the render frame over the buffer: MIDI at its sample positions, then per sample the
        sum of voiceValue (voice, alive) over the active voices, shaped into both channels. */
    template <typename OnNoteOn, typename VoiceValue, typename Shape>
    void renderVoices (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, OnNoteOn&& onNoteOn,
                       VoiceValue&& voiceValue, Shape&& shape) noexcept
    {
        renderVoicesEachSample (buffer, midi, onNoteOn, [] {}, voiceValue, shape);
    }

    /** renderVoices with beforeSample() run once at the start of every sample, before any voice. */
    template <typename OnNoteOn, typename BeforeSample, typename VoiceValue, typename Shape>
    void renderVoicesEachSample (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, OnNoteOn&& onNoteOn,
                                 BeforeSample&& beforeSample, VoiceValue&& voiceValue, Shape&& shape) noexcept
    {
        BuiltinInstrumentFrame::run (voices, buffer, midi, onNoteOn, [&] (int start, int count) {
            BuiltinInstrumentFrame::renderMonoEachSample (voices, buffer, start, count, sampleRate, beforeSample, voiceValue, shape);
        });
    }

    /** As renderVoices, with a separate right channel: voiceValue (voice, alive, left, right) adds
        the voice's two values to the sums, and shape is applied to each sum. */
    template <typename OnNoteOn, typename VoiceValue, typename Shape>
    void renderVoicesStereo (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, OnNoteOn&& onNoteOn,
                             VoiceValue&& voiceValue, Shape&& shape) noexcept
    {
        BuiltinInstrumentFrame::run (voices, buffer, midi, onNoteOn, [&] (int start, int count) {
            BuiltinInstrumentFrame::renderStereo (voices, buffer, start, count, sampleRate, voiceValue, shape);
        });
    }

    BuiltinVoicePool voices;
};

/** The note-on initialiser of the instruments that need none. */
inline void builtinNoInitialiser (BuiltinVoice&, int, float) noexcept {}
