// Audio thread, except resetMonitorVoices (control thread).

#include "engine/LiveVoices.h"

#include <cmath>

namespace LiveVoices
{

namespace
{
// Turns a block's MIDI into simple audible voices and adds them, and a sine test tone, to audio
// already in the buffers. For both kinds of voice an update step first reads the MIDI and sets
// note, velocity and active flag; a render step then glides each envelope towards that target.
// Events therefore take effect at the start of the rendered block, whatever their sample position.
// Phases and envelopes live in the caller's state, which keeps the sound continuous between
// blocks.
constexpr float twoPi = juce::MathConstants<float>::twoPi;

// Equal temperament around note 69 at 440 Hz; note 81 gives 880 Hz and note 60 about 261.6 Hz.
float noteFrequency (int note) noexcept { return 440.0f * std::pow (2.0f, (float) (note - 69) / 12.0f); }

// Both controllers only release the voices here, so sound already playing fades out instead of
// being cut.
bool isAllOff (const juce::MidiMessage& m) noexcept
{
    return m.isController() && (m.getControllerNumber() == 123 || m.getControllerNumber() == 120);
}
} // namespace

void updateMonitorVoices (MonitorBank& voices, const juce::MidiBuffer& midi) noexcept
{
    for (const auto meta : midi)
    {
        const auto m = meta.getMessage();
        if (m.isNoteOn (false))
        {
            // Inactive is enough to be free: a voice still fading out may be taken before any
            // active one is stolen.
            int chosen = -1;
            for (int v = 0; v < monitorVoiceCount && chosen < 0; ++v)
                if (! voices[v].active.load (std::memory_order_relaxed))
                    chosen = v;
            if (chosen < 0)
            {
                // With all voices active the lowest envelope loses its note; on a tie the lower
                // index is taken.
                chosen = 0;
                for (int v = 1; v < monitorVoiceCount; ++v)
                    if (voices[v].envelope.load (std::memory_order_relaxed) < voices[chosen].envelope.load (std::memory_order_relaxed))
                        chosen = v;
            }
            auto& voice = voices[chosen];
            voice.note = m.getNoteNumber();
            voice.velocity.store ((float) m.getVelocity() / 127.0f, std::memory_order_relaxed);
            voice.phase1 = voice.phase2 = voice.phase3 = 0.0f;
            // Starting at 0.15 or above makes the note heard at once. A velocity below that level
            // makes the envelope fall to it at the release rate.
            voice.envelope.store (std::max (voice.envelope.load (std::memory_order_relaxed), 0.15f), std::memory_order_relaxed);
            voice.active.store (true, std::memory_order_relaxed);
        }
        else if (m.isNoteOff (true))
        {
            // A repeated note can hold several voices, so one note-off releases every voice
            // playing that number. A note-on with velocity 0 also arrives here.
            for (auto& voice : voices)
                if (voice.active.load (std::memory_order_relaxed) && voice.note == m.getNoteNumber())
                    voice.active.store (false, std::memory_order_relaxed);
        }
        else if (isAllOff (m))
        {
            for (auto& voice : voices)
            {
                voice.active.store (false, std::memory_order_relaxed);
                voice.velocity.store (0.0f, std::memory_order_relaxed);
            }
        }
    }
}

void renderMonitorVoices (MonitorBank& voices, float* left, float* right, int numSamples, double sampleRate, float monitorGain) noexcept
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // One-pole smoothing with time constants of 4 ms up and 280 ms down. At 48 kHz the attack
    // covers about 63 percent of the distance in 192 samples.
    const float attack = (float) std::exp (-1.0 / (rate * 0.004));
    const float release = (float) std::exp (-1.0 / (rate * 0.28));
    const float outGain = monitorGain * 0.22f;

    // The state is loaded once per block and stored back, so a reset from the control thread
    // lands at a block boundary at worst one block late.
    bool active[monitorVoiceCount];
    float velocity[monitorVoiceCount], envelope[monitorVoiceCount];
    for (int v = 0; v < monitorVoiceCount; ++v)
    {
        active[v] = voices[v].active.load (std::memory_order_relaxed);
        velocity[v] = voices[v].velocity.load (std::memory_order_relaxed);
        envelope[v] = voices[v].envelope.load (std::memory_order_relaxed);
    }

    for (int i = 0; i < numSamples; ++i)
    {
        float sum = 0.0f;
        for (int v = 0; v < monitorVoiceCount; ++v)
        {
            auto& voice = voices[v];
            const float target = active[v] ? velocity[v] : 0.0f;
            const float c = target > envelope[v] ? attack : release;
            envelope[v] += (target - envelope[v]) * (1.0f - c);
            // A released voice is skipped once inaudible. Its phases stop there, which does no
            // harm because the next note-on sets them to zero.
            if (envelope[v] < 0.0001f && ! active[v])
                continue;

            const float f = noteFrequency (voice.note);
            sum += (0.72f * std::sin (twoPi * voice.phase1) + 0.22f * std::sin (twoPi * voice.phase2)
                    + 0.08f * std::sin (twoPi * voice.phase3)) * envelope[v];
            voice.phase1 += f / (float) rate;
            voice.phase2 += 2.0f * f / (float) rate;
            voice.phase3 += 3.0f * f / (float) rate;
            // Phases count cycles, not radians. Taking off the whole part keeps them in 0..1 even
            // when a partial advances by more than one cycle per sample at a low rate.
            voice.phase1 -= std::floor (voice.phase1);
            voice.phase2 -= std::floor (voice.phase2);
            voice.phase3 -= std::floor (voice.phase3);
        }
        if (left != nullptr) left[i] += sum * outGain;
        if (right != nullptr) right[i] += sum * outGain;
    }

    // Only the envelope is written back. Storing the local active flag or velocity too would
    // revive a voice that the control thread reset during the loop.
    for (int v = 0; v < monitorVoiceCount; ++v)
        voices[v].envelope.store (envelope[v], std::memory_order_relaxed);
}

void resetMonitorVoices (MonitorBank& voices) noexcept
{
    for (auto& voice : voices)
    {
        voice.active.store (false, std::memory_order_relaxed);
        voice.velocity.store (0.0f, std::memory_order_relaxed);
        voice.envelope.store (0.0f, std::memory_order_relaxed);
    }
}

// One voice, last note wins: after 60 then 64, releasing 60 changes nothing, while releasing 64
// silences the voice even if 60 is still held. Phase and envelope carry over, so a new note glides
// on from the old one.
void updatePreviewVoice (PreviewVoice& voice, const juce::MidiBuffer& midi) noexcept
{
    for (const auto meta : midi)
    {
        const auto m = meta.getMessage();
        if (m.isNoteOn (false))
        {
            voice.note = m.getNoteNumber();
            voice.velocity = (float) m.getVelocity() / 127.0f;
            voice.active = true;
        }
        else if (m.isNoteOff (true))
        {
            if (m.getNoteNumber() == voice.note)
                voice.active = false;
        }
        else if (isAllOff (m))
        {
            voice.active = false;
            voice.velocity = 0.0f;
        }
    }
}

void renderPreviewVoice (PreviewVoice& voice, juce::AudioBuffer<float>& view, int numSamples, double sampleRate) noexcept
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    // The pitch is fixed for the whole block; at 48 kHz, 440 Hz advances about 0.0092 cycles per
    // sample.
    const float increment = noteFrequency (voice.note) / (float) rate;
    const float attack = (float) std::exp (-1.0 / (rate * 0.01));
    const float release = (float) std::exp (-1.0 / (rate * 0.12));
    const int channels = view.getNumChannels();

    for (int i = 0; i < numSamples; ++i)
    {
        const float target = voice.active ? voice.velocity : 0.0f;
        const float c = target > voice.envelope ? attack : release;
        voice.envelope += (target - voice.envelope) * (1.0f - c);
        const float s = (2.0f * voice.phase - 1.0f) * voice.envelope * 0.22f;
        for (int ch = 0; ch < channels; ++ch)
            view.getWritePointer (ch)[i] += s;
        // The phase runs on while the voice is silent, so where a later note enters the cycle
        // depends on the time elapsed.
        voice.phase += increment;
        if (voice.phase >= 1.0f)
            voice.phase -= 1.0f;
    }
}

void renderTestTone (float* left, float* right, int numSamples, double sampleRate, float frequency, float gain, float& phase) noexcept
{
    const double rate = sampleRate > 0.0 ? sampleRate : 48000.0;
    const float increment = (float) (juce::MathConstants<double>::twoPi * frequency / rate);
    for (int i = 0; i < numSamples; ++i)
    {
        const float v = std::sin (phase) * gain;
        if (left != nullptr) left[i] += v;
        if (right != nullptr) right[i] += v;
        // This phase is in radians. A new frequency changes only the step, not the phase, so the
        // wave has no jump; one subtraction is enough while the frequency stays below the sample
        // rate.
        phase += increment;
        if (phase >= twoPi)
            phase -= twoPi;
    }
}

} // namespace LiveVoices

