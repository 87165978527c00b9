#pragma once
// How the program opens an audio file for reading, whoever reads it: the sample store, sample inspection and
// the devices that load response files. Any thread but the audio thread (it reads the file).

#include <JuceHeader.h>
#include <memory>

namespace AudioFileOpening
{

constexpr double lowestFileRate = 8000.0;   // files at rates outside these are not read
constexpr double highestFileRate = 768000.0;

// A reader of the file from the formats registered with `formats`, or null when none reads it, its header is one
// the framework's readers mishandle, or its rate lies outside lowestFileRate..highestFileRate. The length it
// reports is held to what the file can hold: a header may claim far more audio than its file has (a damaged or
// hostile file), and decoding that claim would take gigabytes of zeros.
std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats);

} // namespace AudioFileOpening
