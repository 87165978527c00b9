#pragma once
// Any non-real-time thread: reading a sample file to measure it (waveform peaks, level analysis) without keeping it
// in memory. A file the store already holds whole at its own rate is read from there; any other file is read from
// disk in blocks, and the store is left as it was, so measuring thousands of files costs no memory afterwards.

#include "playback/SampleStore.h"

#include <JuceHeader.h>
#include <atomic>
#include <functional>
#include <memory>

namespace SampleMeasurement
{

constexpr int readBlockFrames = 8192;

// An opened file: either the store's whole buffer or a reader of the file.
struct Source
{
    std::shared_ptr<const juce::AudioBuffer<float>> whole; // the store's buffer, shared while it is read
    std::unique_ptr<juce::AudioFormatReader> reader;
    double sampleRate = SampleStore::defaultSampleRate;    // the file's rate (48,000 when it reports none)
    int channels = 1;                                      // at least 1
    int64_t frames = 0;

    bool fromStore() const noexcept { return whole != nullptr; }
};

// Opens the file as the store would, with the store's texts: "Sample not found: ", "Could not decode sample: ",
// "Empty sample: ", each followed by the full path.
juce::String open (SampleStore::Store& store, const juce::File& file, juce::AudioFormatManager& formats, Source& out);

// Hands the frames to `consume` in order, in blocks of at most readBlockFrames frames of every channel (at most
// `channels` pointers), stopping early when it returns false. False when a read fails.
bool forEachBlock (Source& source, const std::function<bool (const float* const* channels, int numChannels,
                                                               int64_t firstFrame, int numFrames)>& consume);

// The waveform overview of get_sample_peaks: per bar the largest and smallest sampled value of the first two
// channels and of both, as base64 texts of little-endian 32-bit floats. `bars` is held to 8..2048. Errors: the
// texts of open, and "Peak extract read failed".
juce::String peaks (SampleStore::Store& store, const juce::File& file, juce::AudioFormatManager& formats, int bars,
                    juce::var& payload);

} // namespace SampleMeasurement
