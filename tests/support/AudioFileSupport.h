#pragma once
// Audio files for tests, written by the tests themselves (never committed), and the sox tools as an independent
// reference.

#include "HostProcess.h"
#include "ExternalTools.h"

#include <JuceHeader.h>
#include <cmath>
#include <functional>
#include <gtest/gtest.h>

namespace orvantix::test
{

// Writes a WAV file of `frames` frames whose sample at (channel, frame) is value(channel, frame). 32-bit float
// unless bits says 16 or 24.
inline bool writeWav (const juce::File& file, double rate, int channels, int64_t frames,
                      const std::function<float (int channel, int64_t frame)>& value, int bits = 32)
{
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, (unsigned) channels, bits, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release();
    constexpr int block = 8192;
    juce::AudioBuffer<float> buffer (channels, block);
    for (int64_t start = 0; start < frames; start += block)
    {
        const int n = (int) juce::jmin<int64_t> (block, frames - start);
        for (int c = 0; c < channels; ++c)
            for (int i = 0; i < n; ++i)
                buffer.setSample (c, i, value (c, start + i));
        if (! writer->writeFromAudioSampleBuffer (buffer, 0, n))
            return false;
    }
    return true;
}

// The peak magnitude of each channel of an audio file, read with the framework's own reader (empty when it cannot
// be read).
inline std::vector<float> filePeaks (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return {};
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, (int) reader->lengthInSamples, 0, true, true);
    std::vector<float> peaks;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peaks.push_back (buffer.getMagnitude (c, 0, buffer.getNumSamples()));
    return peaks;
}

inline float sineAt (double frequency, double rate, int64_t frame, double amplitude = 1.0, double phase = 0.0)
{
    return (float) (amplitude * std::sin (2.0 * juce::MathConstants<double>::pi * frequency * (double) frame / rate + phase));
}

// One number of `sox <file> -n stats` (the overall column), e.g. "Pk lev dB" or "RMS lev dB"; NaN when sox gave none.
inline double soxStat (const juce::File& file, const juce::String& label)
{
    const auto values = soxStats (file);
    const auto it = values.find (label);
    return it != values.end() ? it->second : std::nan ("");
}

#define ORVANTIX_REQUIRE_SOX()                                        \
    if (! ::orvantix::test::soxAvailable())                          \
        ORVANTIX_SKIP_WITHOUT ("sox")

} // namespace orvantix::test
