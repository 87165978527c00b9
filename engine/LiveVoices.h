#pragma once
// Audio thread: the built-in voices that make live MIDI audible (the preview saw for a MIDI-effect
// master insert, eight dry-monitor voices) and the test tone. The control thread only resets the
// monitor voices (resetMonitorVoices) when dry monitoring is switched off.

#include <JuceHeader.h>
#include <atomic>


struct PreviewVoice
{
    bool active = false;
    int note = 60;
    float velocity = 0.0f;
    float phase = 0.0f;
    float envelope = 0.0f;
};

// Fields the control thread resets are atomic so that the reset never races the renderer.
struct MonitorVoice
{
    std::atomic<bool> active { false };
    int note = 60;
    std::atomic<float> velocity { 0.0f };
    float phase1 = 0.0f, phase2 = 0.0f, phase3 = 0.0f;
    std::atomic<float> envelope { 0.0f };
};

namespace LiveVoices
{
constexpr int monitorVoiceCount = 8;
using MonitorBank = MonitorVoice[monitorVoiceCount];

// Audio thread: note-ons take a free voice (else the quietest), note-offs release, controllers 123/120 release all.
// No lock, no allocation.
void updateMonitorVoices (MonitorBank& voices, const juce::MidiBuffer& midi) noexcept;

// Audio thread: adds the monitor voices (three sine partials) x monitorGain x 0.22 to both channels. No lock.
void renderMonitorVoices (MonitorBank& voices, float* left, float* right, int numSamples, double sampleRate, float monitorGain) noexcept;

// Control thread: monitoring switched off; only active, velocity and envelope are cleared.
void resetMonitorVoices (MonitorBank& voices) noexcept;

// Audio thread: follows the MIDI-effect output. No lock, no allocation.
void updatePreviewVoice (PreviewVoice& voice, const juce::MidiBuffer& midi) noexcept;

// Audio thread: adds the saw voice (0.22 x envelope) to every channel of `view`. No lock.
void renderPreviewVoice (PreviewVoice& voice, juce::AudioBuffer<float>& view, int numSamples, double sampleRate) noexcept;

// Audio thread: adds sin(phase) x gain to left and, when given, right; keeps the phase in 0..2pi. No lock.
void renderTestTone (float* left, float* right, int numSamples, double sampleRate, float frequency, float gain, float& phase) noexcept;
} // namespace LiveVoices

