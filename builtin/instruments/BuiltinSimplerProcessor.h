#pragma once
// Simpler: plays zones of one audio file named in its own state, each note its zone (or the
// nearest note's) at the file's own pitch, under an attack-release envelope; without a file or
// zones a saw-and-sine voice. State is applied on the message thread, where the file is decoded;
// processBlock runs on the audio thread and only try-locks the sample.

#include "builtin/common/BuiltinStateReport.h"
#include "builtin/instruments/BuiltinPolyInstrument.h"

#include <cstdint>
#include <vector>

class BuiltinSimplerProcessor : public BuiltinPolyInstrument, public BuiltinStateReport
{
public:
    struct Zone
    {
        int note = 0;           // MIDI note 0 to 127 that selects the zone
        double startSec = 0.0;  // at least 0
        double endSec = 0.001;  // at least startSec + 0.001
        int64_t startFrame = 0; // derived from startSec against the held sample
        int64_t endFrame = 0;   // derived from endSec: the frame at which playing stops
    };

    /** A file longer than this (240 seconds at 48 kHz) is refused. */
    static constexpr int64_t maxFrames = 11520000;

    BuiltinSimplerProcessor();

    /** Audio thread: allocates nothing, only try-locks. When the lock is busy the block is silent
        and note-offs and resets still reach the voices, so that no note hangs. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** The version 2 document: "v", "params", "path", "zones", and "loadError" when the last
        state named a file that did not load. */
    void getStateInformation (juce::MemoryBlock& destData) override;

    /** Applies a version 2 (or version 1) document; a named file is decoded here, outside the lock. */
    void setStateInformation (const void* data, int sizeInBytes) override;

    /** The load failure of the last applied state, or empty. */
    juce::String stateError() const override { return loadError; }

    /** Message thread: what is held, for tests and reports. */
    juce::String heldPath() const;
    int heldChannels() const;
    int64_t heldFrames() const;
    double heldFileRate() const;
    std::vector<Zone> heldZones() const;

private:
    friend struct BuiltinSimplerTestAccess; // holds the lock from a test to show the busy path

    /** Decodes the file and installs it with the zone frames; returns why it could not, or empty. */
    juce::String loadFile (const juce::String& newPath);
    /** Under the lock: every zone's frames against the held sample and file rate. */
    void computeZoneFramesLocked() noexcept;
    /** Under the lock: the zone of note n, or of the nearest note (the first listed on a tie). */
    const Zone& zoneFor (int n) const noexcept;

    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat* attack;
    juce::AudioParameterFloat* release;
    juce::AudioParameterFloat* filter;
    juce::AudioParameterFloat* volume;

    juce::CriticalSection lock; // guards path, sample, fileRate and zones
    juce::String path;
    juce::AudioBuffer<float> sample; // at most the two channels that are played
    double fileRate = 48000.0;
    std::vector<Zone> zones;

    // Message thread only.
    juce::String loadError;
    juce::String failedPath;
};
