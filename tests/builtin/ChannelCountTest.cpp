// Every device with one channel and with three: finite output, and a third channel left alone
// by the devices that work on the first two only.

#include "support/BuiltinTestSupport.h"

#include <cstring>

using namespace builtintest;

TEST (BuiltinChannels, OneAndThreeChannelBuffers)
{
    // These work on every channel of the buffer; the rest on the first two.
    const juce::StringArray everyChannel { "Density", "Clipper", "FP Inject" };
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr || juce::String (row.displayName) == "FP Inject")
            continue;
        for (const int channels : { 1, 3 })
        {
            auto device = make (row.kinds[0]);
            auto buffer = sine (440.0f, 0.5f, 4096, channels);
            const auto copy = buffer;
            run (*device, buffer);
            for (int ch = 0; ch < channels; ++ch)
                for (int i = 0; i < 4096; ++i)
                    ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i))) << row.displayName << " " << channels;
            // An instrument discards its input: a third channel is left silent. The External
            // Instrument passes its MIDI on and mixes a return into the track like an effect.
            const bool instrument = device->acceptsMidi() && ! device->isMidiEffect() && ! device->producesMidi();
            if (channels == 3 && ! everyChannel.contains (row.displayName))
                for (int i = 0; i < 4096; ++i)
                    ASSERT_EQ (buffer.getSample (2, i), instrument ? 0.0f : copy.getSample (2, i)) << row.displayName;
        }
    }
}

TEST (BuiltinChannels, EmptyBuffersAreLeftAlone)
{
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        auto device = make (row.kinds[0]);
        juce::MidiBuffer midi;
        juce::AudioBuffer<float> noSamples (2, 0), noChannels (0, 64);
        device->processBlock (noSamples, midi);
        device->processBlock (noChannels, midi);
        // A device that kept state from those calls would now differ from a fresh one.
        auto fresh = make (row.kinds[0]);
        auto a = sine (300.0f, 0.5f, 1024), b = a;
        run (*device, a);
        run (*fresh, b);
        EXPECT_EQ (std::memcmp (a.getReadPointer (0), b.getReadPointer (0), 1024 * sizeof (float)), 0) << row.displayName;
    }
}
