#pragma once
// The sample store's readers (message thread, loading pool, prefetch worker): plain PCM WAV files read straight from
// the file, a slice of frames a system call, each channel widened in one pass, where the format's own reader copies
// the frames through a buffered stream a few kilobytes at a time and converts them sample by sample.

#include <JuceHeader.h>
#include <cstdint>
#include <memory>

namespace PcmWavReading
{

// A reader of the same file that gives the very values `reader` gives, faster, when the file is a little-endian WAV
// of 16- or 24-bit integer samples with one format chunk before one data chunk that agree with the reader, read
// through a stream of its own opened now; else `reader` itself. Frames outside the file's length, and a file that
// ends early, are read through `reader`.
std::unique_ptr<juce::AudioFormatReader> direct (const juce::File& file, std::unique_ptr<juce::AudioFormatReader> reader);

// Frames from .. from + count - 1 of the first `channels` channels, as reader.read (float* const*, ...) gives them but
// widened and scaled in one pass, when `reader` is one that direct() made and the frames lie within its length; else
// false, and the caller reads through reader.read. False too when the file ends early (out is then partly written).
bool readFloats (juce::AudioFormatReader& reader, float* const* out, int channels, int64_t from, int count);

} // namespace PcmWavReading
