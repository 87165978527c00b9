// Impulse response files as load_builtin_ir and a Hybrid Reverb's saved state hand them over: the first
// byte picks the container (WAV, AIFF, FLAC, Ogg Vorbis), the rest is the file. The response is read,
// installed into a prepared device and played through it. Beyond crashes and sanitizer reports, a finding
// is a read that succeeds with no samples, a response longer than six seconds at the device rate, or a
// device whose output is not finite after the file.

#include "FuzzSupport.h"
#include "builtin/effects3/BuiltinHybridReverbProcessor.h"
#include "platform/FlushToZero.h"

#include <cmath>

using namespace orvantix::fuzz;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const ScratchFolder scratch ("impulse-response");
    if (size < 1)
        return 0;
    static const char* const extensions[] = { ".wav", ".aif", ".flac", ".ogg" };
    const auto file = scratch.folder.getChildFile (juce::String ("response") + extensions[data[0] & 3]);
    require (file.replaceWithData (data + 1, size - 1), "response file written");

    constexpr double rate = 48000.0;
    auto decoded = BuiltinHybridReverbProcessor::decodeResponseFile (file, rate);
    if (decoded.error.isEmpty())
    {
        require (decoded.samples.getNumSamples() >= 1 && decoded.samples.getNumChannels() == 2, "a read response has two channels of samples");
        require (decoded.samples.getNumSamples() <= (int) (6.0 * rate), "a response is at most six seconds");
    }

    const orvantix::platform::ScopedFlushToZero ftz;
    // One device takes every response in turn, as a device on a track takes load after load.
    static BuiltinHybridReverbProcessor device;
    static const bool prepared = [] {
        device.setPlayConfigDetails (2, 2, rate, 256);
        device.prepareToPlay (rate, 256);
        return true;
    }();
    require (prepared, "the device is prepared");
    device.installResponse (std::move (decoded));
    device.reset();
    juce::AudioBuffer<float> block (2, 256);
    juce::MidiBuffer midi;
    for (int b = 0; b < 4; ++b)
    {
        block.clear();
        if (b == 0)
            block.setSample (0, 0, 1.0f), block.setSample (1, 0, 1.0f);
        device.processBlock (block, midi);
        for (int c = 0; c < 2; ++c)
            for (int i = 0; i < block.getNumSamples(); ++i)
                require (std::isfinite (block.getSample (c, i)), "the device's output is finite");
    }
    return 0;
}
