// A render's copy of a built-in device plays, sample for sample, what the device plays: every kind, with its
// parameters moved off their defaults (each set as a session sets it, through its normalised value), its noise seed,
// and after the device has played and been reset. An external plug-in and a device whose state names a file are
// not copied.
#include "hosting/BuiltinFactory.h"
#include "hosting/PluginBridge.h"
#include "TestPlugins.h"
#include "support/PartAccess.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
constexpr int block = 256;

struct SteadyHead final : juce::AudioPlayHead
{
    double beat = 0.0;
    juce::Optional<PositionInfo> getPosition() const override
    {
        PositionInfo info;
        info.setBpm (128.0);
        info.setIsPlaying (true);
        info.setPpqPosition (beat);
        info.setTimeSignature (juce::AudioPlayHead::TimeSignature { 4, 4 });
        return info;
    }
};

// Noise bursts with notes, through the device: the left channel of every block.
std::vector<float> play (PluginBridge& device, SteadyHead& head)
{
    head.beat = 0.0;
    juce::AudioBuffer<float> audio (2, block);
    juce::MidiBuffer midi;
    juce::Random noise (7);
    std::vector<float> out;
    for (int b = 0; b < 120; ++b)
    {
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < block; ++i)
                audio.setSample (ch, i, (b % 40 < 25 ? 0.4f : 0.0f) * (noise.nextFloat() * 2.0f - 1.0f));
        midi.clear();
        if (b % 12 == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 48 + b % 24, 0.8f), 3);
        if (b % 12 == 7)
            midi.addEvent (juce::MidiMessage::noteOff (1, 48 + (b - 7) % 24), 5);
        device.processBlock (audio, midi, nullptr);
        head.beat += block / 48000.0 * 128.0 / 60.0;
        out.insert (out.end(), audio.getReadPointer (0), audio.getReadPointer (0) + block);
    }
    return out;
}

size_t firstDifference (const std::vector<float>& a, const std::vector<float>& b)
{
    size_t k = 0;
    while (k < a.size() && k < b.size() && (a[k] == b[k] || (std::isnan (a[k]) && std::isnan (b[k]))))
        ++k;
    return k;
}
} // namespace

TEST (BuiltinCopy, EveryKindsCopyPlaysWhatTheDevicePlays)
{
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        const char* kind = row.kinds[0];
        SCOPED_TRACE (kind);
        SteadyHead head;
        PluginBridge device;
        device.prepare (48000.0, block);
        ASSERT_EQ (device.loadBuiltin (kind), juce::String());
        {
            const juce::SpinLock::ScopedLockType hold (PluginBridgeTestAccess::lock (device));
            device.applyBusesLayoutLocked (2, 2, device.takesSidechain() ? 2 : 0);
            device.deviceOnMessageThread()->setPlayHead (&head);
            // Every third parameter a third of the way along, as a session's value arrives.
            const auto& params = device.deviceOnMessageThread()->getParameters();
            for (int i = 0; i < params.size(); i += 3)
                params[i]->setValueNotifyingHost (0.3f + 0.01f * (float) (i % 7));
        }
        device.prepare (48000.0, block);
        device.reset();
        play (device, head);   // the device has played before the render copies it

        PluginBridge copy;
        const auto refusal = copy.loadCopyOf (device, &head);
        if (refusal.isNotEmpty())
        {
            EXPECT_EQ (refusal, juce::String ("a device with outside data"));
            continue;
        }
        device.reset();
        copy.reset();
        const auto original = play (device, head);
        const auto copied = play (copy, head);
        EXPECT_EQ (firstDifference (original, copied), original.size());
    }
}

TEST (BuiltinCopy, AnExternalPluginIsNotCopied)
{
    PluginBridge plugin, copy;
    plugin.addDefaultFormats();
    plugin.prepare (48000.0, block);
    ASSERT_EQ (plugin.loadPlugin (testPlugin ("OrvGain")), juce::String());
    EXPECT_EQ (copy.loadCopyOf (plugin, nullptr), juce::String ("not a built-in device"));
    EXPECT_FALSE (copy.isLoaded());
}
