#include "render/RecordLatency.h"

#include "render/RecordingWavBackend.h"
#include "render/ReplacingAudioFile.h"
#include <cmath>
#include <memory>
#include <vector>

namespace RecordLatency
{

namespace
{
constexpr int trimChunkFrames = 16384;
}

Plan plan (const Inputs& in)
{
    Plan p;
    p.startBeat = in.rawStartBeat;
    if (! in.compensate || in.sampleRate <= 0.0 || in.frames == 0)
        return p;

    const double beatsPerSecond = std::fmax (in.bpm, 1.0) / 60.0;
    p.compensated = true;
    p.latencySamples = (double) in.inputLatencySamples + (double) in.outputLatencySamples
                     + in.sampleRate * in.driverErrorCompensationMs / 1000.0;
    p.latencyCompensationMs = p.latencySamples * 1000.0 / in.sampleRate;
    p.startBeat = in.rawStartBeat - beatsPerSecond * p.latencySamples / in.sampleRate;
    if (p.startBeat < 0.0)
    {
        p.cutFrames = (int64_t) std::round (in.sampleRate * (-p.startBeat) / beatsPerSecond);
        p.startBeat = 0.0;
    }
    return p;
}

bool shouldCompensate (const juce::String& monitor, bool armedTrackFound, bool keepRecordLatency)
{
    const auto word = monitor.toLowerCase();
    if (armedTrackFound && (word == "in" || word == "auto"))
        return ! keepRecordLatency;
    return true;
}

TrimOutcome dropLeadingFrames (const juce::File& take, int64_t cutFrames, double sampleRate, int bitDepth, int64_t& framesLeft,
                               std::atomic<uint64_t>* progress)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (take), true));
    if (reader == nullptr)
        return TrimOutcome::unreadable;
    const int64_t first = std::min<int64_t> (std::max<int64_t> (cutFrames, 0), reader->lengthInSamples);
    const int64_t remaining = reader->lengthInSamples - first;
    if (remaining <= 0)
        return TrimOutcome::nothingLeft;

    const int bits = bitDepth == 16 || bitDepth == 32 ? bitDepth : 24;
    ReplacingAudioFile out (take, RecordingDisk::WavBackend::assemblyFileFor (take));
    if (out.open (wav, sampleRate, 2, bits) != ReplacingAudioFile::Failure::none)
        return TrimOutcome::writeFailed;

    // The same depth and encoding copy sample for sample; anything else goes through floats.
    const bool sameEncoding = (int) reader->bitsPerSample == bits && reader->usesFloatingPointData == (bits == 32);
    std::vector<int> left (trimChunkFrames), right (trimChunkFrames);
    int* native[] = { left.data(), right.data() };
    juce::AudioBuffer<float> chunk (2, trimChunkFrames);
    for (int64_t done = 0; done < remaining;)
    {
        const int count = (int) std::min<int64_t> (trimChunkFrames, remaining - done);
        bool ok;
        if (sameEncoding)
        {
            // A mono file's one channel is copied to the second.
            ok = reader->read (native, 2, first + done, count, true) && out.writeNative (native, count);
        }
        else
        {
            ok = reader->read (&chunk, 0, count, first + done, true, true);
            if (ok && reader->numChannels == 1)
                chunk.copyFrom (1, 0, chunk, 0, 0, count);
            const float* channels[] = { chunk.getReadPointer (0), chunk.getReadPointer (1) };
            ok = ok && out.write (channels, count);
        }
        if (! ok)
            return TrimOutcome::writeFailed;
        done += count;
        if (progress != nullptr)
            progress->fetch_add ((uint64_t) count, std::memory_order_relaxed);
    }
    if (out.commit() != ReplacingAudioFile::Failure::none)
        return TrimOutcome::writeFailed;
    framesLeft = remaining;
    return TrimOutcome::trimmed;
}

} // namespace RecordLatency
