#pragma once
// Any non-real-time thread: the one-shot sample-rate converter of the whole program (libsoxr).

#include <JuceHeader.h>
#include <memory>

namespace SoxrConvert
{

// Converts every channel of `source` from sourceRate to targetRate in one call, with soxr's very-high-quality
// recipe when highQuality is set and its high-quality recipe otherwise. Rates within 0.5 Hz of each other, or a
// rate of 0 or less, give a plain copy. Returns the new buffer, or null with the reason in *error (when given).
std::shared_ptr<juce::AudioBuffer<float>> resamplePlanar (const juce::AudioBuffer<float>& source, double sourceRate,
                                                          double targetRate, juce::String* error, bool highQuality);

} // namespace SoxrConvert
