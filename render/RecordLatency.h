#pragma once
// Message thread: where a finished take starts in the arrangement once the audio path's latency is
// taken out, and the rewrite of a take whose compensated start falls before beat 0.

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>

namespace RecordLatency
{

struct Inputs
{
    double sampleRate = 48000.0;     // not above 0: no compensation
    double bpm = 120.0;
    double rawStartBeat = 0.0;       // transport position when the take was installed
    int inputLatencySamples = 0;     // as the audio device reports them (0 without a device)
    int outputLatencySamples = 0;
    double driverErrorCompensationMs = 0.0;
    bool compensate = true;          // the monitoring rule's verdict
    uint64_t frames = 0;             // frames in the take
};

struct Plan
{
    bool compensated = false;
    double latencySamples = 0.0;
    double latencyCompensationMs = 0.0;
    double startBeat = 0.0;          // never below 0 when compensated
    int64_t cutFrames = 0;           // leading frames that would fall before beat 0
};

// Latency = input + output latency + rate x driverMs / 1000 samples; the start moves earlier by that
// much; a start below 0 becomes 0 and the frames before it (rounded, halves away from zero) are cut.
// Nothing is compensated without a positive rate or without frames.
Plan plan (const Inputs& in);

// Whether a take is compensated: with the armed track monitoring "in" or "auto" the player heard the
// input through the engine, so the latency is kept unless keepRecordLatency is off.
bool shouldCompensate (const juce::String& armedTrackMonitor, bool armedTrackFound, bool keepRecordLatency);

enum class TrimOutcome { trimmed, unreadable, nothingLeft, writeFailed };

// Drops the first cutFrames frames of the WAV take. A take the recorder wrote loses them in place (they become a chunk
// readers skip), needing no room and no copy. Any other file, or a cut of fewer frames than fill 8 bytes, is rewritten
// as a 2-channel WAV at sampleRate with bitDepth (16 or 32 kept, else 24), complete and checked before it replaces the
// take, so any failure leaves the take as it was. framesLeft is set on success; progress, when given, counts the
// frames copied.
TrimOutcome dropLeadingFrames (const juce::File& take, int64_t cutFrames, double sampleRate, int bitDepth, int64_t& framesLeft,
                               std::atomic<uint64_t>* progress = nullptr);

} // namespace RecordLatency
