/*
 * Rejects an empty source, then either duplicates it or runs one soxr pass into an oversized
 * buffer that is trimmed to the count soxr reports. No state is kept between calls, and the source
 * is only read.
 */
#include "playback/SoxrConvert.h"

#include <soxr.h>
#include <cmath>
#include <vector>

namespace SoxrConvert
{

std::shared_ptr<juce::AudioBuffer<float>> resamplePlanar (const juce::AudioBuffer<float>& source, double sourceRate,
                                                          double targetRate, juce::String* error, bool highQuality)
{
    // Every failure leaves through here; on success *error is not touched, so the returned pointer
    // is what tells the outcome.
    auto fail = [error] (const juce::String& text) -> std::shared_ptr<juce::AudioBuffer<float>> {
        if (error != nullptr)
            *error = text;
        return nullptr;
    };

    const int channels = source.getNumChannels();
    const int frames = source.getNumSamples();
    if (frames < 1 || channels < 1)
        return fail ("soxr: empty source");

    // Written as a negated conjunction so that a NaN rate also lands in the copy branch instead of
    // reaching the division below.
    if (! (sourceRate > 0.0 && targetRate > 0.0 && std::abs (sourceRate - targetRate) > 0.5))
    {
        auto copy = std::make_shared<juce::AudioBuffer<float>> (channels, frames);
        if (source.hasBeenCleared())
            copy->clear();
        else
            copy->makeCopyOf (source, true);
        return copy;
    }

    // Worked in double so the int limit is tested before the cast: 1000 frames from 48000 to 96000
    // give 2000 + 16 = 2016.
    const double capacity = std::ceil (targetRate / sourceRate * (double) frames) + 16.0;
    if (capacity > (double) std::numeric_limits<int>::max())
        return fail ("soxr: source too long");
    // Not cleared first: soxr writes every frame that is kept, and the rest is cut off below.
    auto out = std::make_shared<juce::AudioBuffer<float>> (channels, (int) capacity);

    std::vector<const float*> in ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        in[(size_t) c] = source.getReadPointer (c);

    // Split layout on both sides: soxr gets arrays of channel pointers, not interleaved samples.
    const auto io = soxr_io_spec (SOXR_FLOAT32_S, SOXR_FLOAT32_S);
    const auto quality = soxr_quality_spec (highQuality ? SOXR_VHQ : SOXR_HQ, 0);
    const auto runtime = soxr_runtime_spec (1);
    size_t produced = 0;
    const auto soxrError = soxr_oneshot (sourceRate, targetRate, (unsigned) channels, (soxr_in_t) in.data(), (size_t) frames, nullptr,
                                         (soxr_out_t) out->getArrayOfWritePointers(), (size_t) out->getNumSamples(), &produced,
                                         &io, &quality, &runtime);
    if (soxrError != nullptr)
        return fail ("soxr: " + juce::String (soxrError));
    if (produced == 0)
        return fail ("soxr: produced no samples");

    // Keeps the converted samples and the existing allocation; only the visible length shrinks.
    out->setSize (channels, (int) produced, true, false, true);
    return out;
}

} // namespace SoxrConvert
