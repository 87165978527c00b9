/*
 * Opens a sample file for measuring, walks its frames in blocks and reduces them to a waveform
 * overview. A Source is filled by open with either a share of the store's buffer or a reader of
 * its own, and forEachBlock hides the difference from whoever consumes the blocks. The peaks are
 * built on these two steps, in that order, because the walk relies on the channel count and length
 * that open sets. Blocks arrive in ascending order with absolute frame numbers, so the frames
 * sampled for a bar do not depend on where blocks end. Errors travel as texts, and an empty text
 * means success.
 */
#include "playback/SampleMeasurement.h"

#include <cstring>
#include <vector>

namespace SampleMeasurement
{

juce::String open (SampleStore::Store& store, const juce::File& file, juce::AudioFormatManager& formats, Source& out)
{
    // A reused Source must not keep its old buffer: forEachBlock prefers whole over reader and
    // would measure the previous file.
    out = Source {};
    const auto path = file.getFullPathName();
    if (path.isEmpty() || ! file.existsAsFile())
        return "Sample not found: " + path;

    if (auto asset = store.findOpen (path))
    {
        const SampleStore::Store::Hold guard (store);
        const juce::SpinLock::ScopedLockType hold (asset->lock);
        if (asset->wholeAtFileRate())
        {
            // Taking a share keeps the buffer alive after the locks are released, even if the
            // store replaces it during the measurement.
            out.whole = asset->whole;
            out.sampleRate = asset->fileRate > 0.0 ? asset->fileRate : SampleStore::defaultSampleRate;
            out.channels = juce::jmax (out.whole->getNumChannels(), 1);
            out.frames = out.whole->getNumSamples();
            return {};
        }
    }

    out.reader = SampleStore::openReader (file, formats);
    if (out.reader == nullptr)
        return "Could not decode sample: " + path;
    if (out.reader->lengthInSamples <= 0)
    {
        out.reader.reset();
        return "Empty sample: " + path;
    }
    out.sampleRate = out.reader->sampleRate > 0.0 ? out.reader->sampleRate : SampleStore::defaultSampleRate;
    out.channels = juce::jmax ((int) out.reader->numChannels, 1);
    out.frames = out.reader->lengthInSamples;
    return {};
}

// A stop asked for by consume still counts as success; false means a failed read or a Source that
// holds neither buffer nor reader.
bool forEachBlock (Source& source, const std::function<bool (const float* const*, int, int64_t, int)>& consume)
{
    if (source.whole != nullptr)
    {
        const auto& b = *source.whole;
        const int channels = b.getNumChannels();
        std::vector<const float*> at ((size_t) juce::jmax (channels, 1), nullptr);
        for (int start = 0; start < b.getNumSamples(); start += readBlockFrames)
        {
            // The pointers lead straight into the shared buffer, moved on so that index 0 is frame
            // `start`; nothing is copied.
            for (int c = 0; c < channels; ++c)
                at[(size_t) c] = b.getReadPointer (c, start);
            if (! consume (at.data(), channels, start, juce::jmin (readBlockFrames, b.getNumSamples() - start)))
                break;
        }
        return true;
    }

    if (source.reader == nullptr)
        return false;
    // One buffer serves all blocks, so consume must not keep its pointers after returning.
    juce::AudioBuffer<float> scratch (source.channels, readBlockFrames);
    for (int64_t start = 0; start < source.frames; start += readBlockFrames)
    {
        // The last block takes what is left: 20,000 frames come as 8,192, 8,192 and 3,616.
        const int n = (int) juce::jmin<int64_t> (readBlockFrames, source.frames - start);
        if (! source.reader->read (scratch.getArrayOfWritePointers(), source.channels, start, n))
            return false;
        // Values that are not finite become 0 before consume sees them; a single infinity would
        // otherwise decide a bar's peak.
        SampleStore::zeroNonFinite (scratch, n);
        if (! consume (scratch.getArrayOfReadPointers(), source.channels, start, n))
            break;
    }
    return true;
}

namespace
{
// Copies each float's bit pattern into a 32-bit word and swaps it on big-endian machines, so the
// bytes are little-endian everywhere. No values give an empty text, as for the right channel of a
// mono file.
juce::String base64OfFloats (const std::vector<float>& values)
{
    if (values.empty())
        return {};
    juce::MemoryBlock bytes (values.size() * sizeof (float));
    auto* out = static_cast<uint32_t*> (bytes.getData());
    for (size_t i = 0; i < values.size(); ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, &values[i], sizeof (bits));
        out[i] = juce::ByteOrder::swapIfBigEndian (bits);
    }
    return juce::Base64::toBase64 (bytes.getData(), bytes.getSize());
}
} // namespace

juce::String peaks (SampleStore::Store& store, const juce::File& file, juce::AudioFormatManager& formats, int bars,
                    juce::var& payload)
{
    payload = juce::var();
    Source source;
    if (auto error = open (store, file, formats, source); error.isNotEmpty())
        return error;
    bars = juce::jlimit (8, 2048, bars);

    // A whole buffer is measured over its own frames and channels; a reader over the file's.
    const int64_t frames = source.fromStore() ? source.whole->getNumSamples() : source.frames;
    const int channels = source.fromStore() ? source.whole->getNumChannels() : source.channels;
    // Integer division, so a remainder goes unexamined: 100,000 frames in 300 bars give 333 per
    // bar, and the last 100 frames are skipped. With fewer frames than bars each bar is one frame,
    // and the bars past the end stay 0.
    const int64_t perBar = juce::jmax<int64_t> (frames / bars, 1);
    // Long bars are sampled at about 64 frames each (6,400 frames, every 100th); short ones at
    // every 16th, so a peak between sampled frames can be missed.
    const int64_t stride = juce::jmax<int64_t> (perBar / 64, 16);
    const int64_t examined = juce::jmin (frames, perBar * bars);

    // Starting from 0 keeps maxima at or above 0 and minima at or below it: a bar with values from
    // 0.2 to 0.5 reports 0.5 and 0.
    std::vector<float> maxL ((size_t) bars, 0.0f), minL ((size_t) bars, 0.0f), maxR, minR;
    if (channels > 1)
    {
        maxR.assign ((size_t) bars, 0.0f);
        minR.assign ((size_t) bars, 0.0f);
    }

    const bool read = forEachBlock (source, [&] (const float* const* ch, int numChannels, int64_t first, int n) {
        const int64_t end = juce::jmin (first + n, examined);
        // Starts with the bar that contains the block's first frame; a bar cut by a block border
        // goes on from the extremes already stored.
        for (int64_t bar = first / perBar; bar < bars && bar * perBar < end; ++bar)
        {
            const int64_t barStart = bar * perBar;
            const int64_t barEnd = juce::jmin (end, barStart + perBar);
            int64_t f = barStart;
            // Rounds up to the bar's next sampled frame within this block, as an earlier one would
            // index before it. With 333 frames per bar and stride 16, bar 24 starts at 7,992; in
            // the block from 8,192 it resumes at 7,992 + 13 * 16 = 8,200.
            if (f < first)
                f += ((first - barStart + stride - 1) / stride) * stride;
            for (; f < barEnd; f += stride)
            {
                const int local = (int) (f - first);
                if (numChannels > 0)
                {
                    const float v = ch[0][local];
                    maxL[(size_t) bar] = juce::jmax (maxL[(size_t) bar], v);
                    minL[(size_t) bar] = juce::jmin (minL[(size_t) bar], v);
                }
                if (numChannels > 1 && ! maxR.empty())
                {
                    const float v = ch[1][local];
                    maxR[(size_t) bar] = juce::jmax (maxR[(size_t) bar], v);
                    minR[(size_t) bar] = juce::jmin (minR[(size_t) bar], v);
                }
            }
        }
        return end >= first + n; // nothing past the last bar is looked at
    });
    if (! read)
        return "Peak extract read failed";

    // For mono files maxR is empty, the loop does not run and the combined peaks equal the left
    // ones.
    std::vector<float> maxAll = maxL, minAll = minL;
    for (size_t i = 0; i < maxR.size(); ++i)
    {
        maxAll[i] = juce::jmax (maxAll[i], maxR[i]);
        minAll[i] = juce::jmin (minAll[i], minR[i]);
    }

    auto* o = new juce::DynamicObject();
    payload = juce::var (o);
    o->setProperty ("encoding", "f32le_b64");
    o->setProperty ("peaksB64", base64OfFloats (maxAll));
    o->setProperty ("peaksMinB64", base64OfFloats (minAll));
    o->setProperty ("peaksLB64", base64OfFloats (maxL));
    o->setProperty ("peaksMinLB64", base64OfFloats (minL));
    o->setProperty ("peaksRB64", base64OfFloats (maxR));
    o->setProperty ("peaksMinRB64", base64OfFloats (minR));
    // Taken from the full length, including the remainder that no bar covers.
    o->setProperty ("durationSec", (double) source.frames / source.sampleRate);
    o->setProperty ("sampleRate", source.sampleRate);
    o->setProperty ("channels", source.channels);
    o->setProperty ("bars", bars);
    return {};
}

} // namespace SampleMeasurement
