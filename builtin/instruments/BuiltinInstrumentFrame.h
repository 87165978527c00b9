#pragma once
// The render frame every built-in instrument runs its processBlock on. Audio thread: no
// allocation, no lock; the block length is the buffer's, whatever size the device was loaded at.

#include "builtin/instruments/BuiltinVoicePool.h"

#include <JuceHeader.h>
#include <algorithm>

namespace BuiltinInstrumentFrame
{
/** Clears the buffer (an instrument discards its input), then renders it in segments between
    the block's MIDI events, each event applied to the pool at its own sample position (positions
    outside the block are held to its first or last sample), so that a note starts on its sample
    and a note shorter than a block still sounds. renderSegment (start, count) renders samples
    [start, start + count) into the buffer. A buffer of no samples still applies every event, so
    that no note-off is lost. The MIDI buffer is left unchanged. */
template <typename OnNoteOn, typename RenderSegment>
void run (BuiltinVoicePool& pool, juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
          OnNoteOn&& onNoteOn, RenderSegment&& renderSegment) noexcept
{
    if (! buffer.hasBeenCleared())
        buffer.clear();

    const int length = buffer.getNumSamples();
    int done = 0;
    for (const auto m : midi)
    {
        const int at = juce::jlimit (0, std::max (0, length - 1), m.samplePosition);
        if (at > done)
        {
            renderSegment (done, at - done);
            done = at;
        }
        pool.apply (m.data, m.numBytes, onNoteOn);
    }
    if (length > done)
        renderSegment (done, length - done);
}

/** The per-sample voice loop, for samples [start, start + count): beforeSample() runs once at
    the start of every sample, before any voice (state the voices share, such as a common
    modulation, moves there, whether or not a voice is active); voiceValue (voice, alive, left,
    right) updates the voice's envelope and adds its values to the two sums, or returns false
    through `alive` when its end test holds (the voice then becomes idle; what it added is
    discarded); every active voice's age grows by 1 / sample rate per sample; shape (sum) gives
    the output. With `separateRight` channel 1 gets the shaped right sum, else a copy of channel 0.
    A buffer of one channel gets the left output only; further channels stay silent. */
template <bool separateRight, typename BeforeSample, typename VoiceValue, typename Shape>
void renderLoop (BuiltinVoicePool& pool, juce::AudioBuffer<float>& buffer, int start, int count, double sampleRate,
                 BeforeSample&& beforeSample, VoiceValue&& voiceValue, Shape&& shape) noexcept
{
    if (buffer.getNumChannels() < 1)
        return;
    float* left = buffer.getWritePointer (0);
    float* right = buffer.getNumChannels() > 1 ? buffer.getWritePointer (1) : nullptr;
    const float ageStep = sampleRate > 0.0 ? (float) (1.0 / sampleRate) : 0.0f;

    for (int i = start; i < start + count; ++i)
    {
        beforeSample();
        float sumLeft = 0.0f, sumRight = 0.0f;
        for (auto& v : pool)
        {
            if (! v.active)
                continue;
            bool alive = true;
            float l = 0.0f, r = 0.0f;
            voiceValue (v, alive, l, r);
            if (! alive)
            {
                v.active = false;
                continue;
            }
            v.age += ageStep;
            sumLeft += l;
            sumRight += r;
        }
        left[i] = shape (sumLeft);
        if (right != nullptr)
            right[i] = separateRight ? shape (sumRight) : left[i];
    }
}

/** A mono instrument's loop with a shared per-sample step: voiceValue (voice, alive) returns the
    voice's one value, written to channel 0 and, when there is one, channel 1. */
template <typename BeforeSample, typename VoiceValue, typename Shape>
void renderMonoEachSample (BuiltinVoicePool& pool, juce::AudioBuffer<float>& buffer, int start, int count,
                           double sampleRate, BeforeSample&& beforeSample, VoiceValue&& voiceValue, Shape&& shape) noexcept
{
    renderLoop<false> (pool, buffer, start, count, sampleRate, beforeSample,
                       [&] (BuiltinVoice& v, bool& alive, float& l, float&) { l = voiceValue (v, alive); }, shape);
}

/** renderMonoEachSample with nothing shared between the voices. */
template <typename VoiceValue, typename Shape>
void renderMono (BuiltinVoicePool& pool, juce::AudioBuffer<float>& buffer, int start, int count, double sampleRate,
                 VoiceValue&& voiceValue, Shape&& shape) noexcept
{
    renderMonoEachSample (pool, buffer, start, count, sampleRate, [] {}, voiceValue, shape);
}

/** A stereo instrument's loop: voiceValue (voice, alive, left, right) sets the voice's two values. */
template <typename VoiceValue, typename Shape>
void renderStereo (BuiltinVoicePool& pool, juce::AudioBuffer<float>& buffer, int start, int count, double sampleRate,
                   VoiceValue&& voiceValue, Shape&& shape) noexcept
{
    renderLoop<true> (pool, buffer, start, count, sampleRate, [] {}, voiceValue, shape);
}
} // namespace BuiltinInstrumentFrame
