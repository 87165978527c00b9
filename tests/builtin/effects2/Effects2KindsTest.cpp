// The kinds of the second family's first half: each kind string makes its own class with its
// display name, buses and tail, and the choice texts (saved sessions and the controlling
// application show and match them) are in index order.

#include "builtin/effects2/BuiltinBeatRepeatProcessor.h"
#include "builtin/effects2/BuiltinDrumBussProcessor.h"
#include "builtin/effects2/BuiltinEchoProcessor.h"
#include "builtin/effects2/BuiltinFilterDelayProcessor.h"
#include "builtin/effects2/BuiltinGlueCompressorProcessor.h"
#include "builtin/effects2/BuiltinGrainDelayProcessor.h"
#include "builtin/effects2/BuiltinMultibandDynamicsProcessor.h"
#include "support/BuiltinTestSupport.h"

using namespace builtintest;

TEST (BuiltinEffects2Kinds, ChoiceTextsInIndexOrder)
{
    const juce::StringArray divisions { "1/16", "1/8", "1/8T", "1/4", "1/4T", "1/2", "3/4", "1" };
    expectChoiceTexts ({
        { "glue", "attack", { "0.01", "0.1", "0.3", "1", "3", "10", "30" } },
        { "drum-buss", "distType", { "Soft", "Medium", "Hard" } },
        { "multiband", "rmsPeak", { "RMS", "Peak" } },
        { "echo", "syncDiv", divisions },
        { "echo", "channelMode", { "Stereo", "Ping", "MidSide" } },
        { "filter-delay", "LSyncDiv", divisions },
        { "filter-delay", "RSyncDiv", divisions },
        { "grain-delay", "syncDiv", divisions },
        { "beat-repeat", "interval", { "1/16", "1/8", "1/4", "1/2", "1", "2", "4" } },
        { "beat-repeat", "grid", { "1/32", "1/16", "1/8", "1/8T", "1/4", "1/4T", "1/2", "1" } },
        { "beat-repeat", "mixMode", { "Mix", "Insert", "Gate" } },
    });
}

TEST (BuiltinEffects2Kinds, EveryKindMakesItsClassWithItsNameBusesAndTail)
{
    expectKinds ({
        { { "glue", "glue-compressor", " GLUE " }, isA<BuiltinGlueCompressorProcessor>, "Glue Compressor", true, 0 },
        { { "drum-buss", "drumbuss", "drum-bus" }, isA<BuiltinDrumBussProcessor>, "Drum Buss", false, 0 },
        { { "multiband", "multiband-dynamics" }, isA<BuiltinMultibandDynamicsProcessor>, "Multiband Dynamics", true, 0 },
        { { "echo", "Echo" }, isA<BuiltinEchoProcessor>, "Echo", false, 8 },
        { { "filter-delay", "filterdelay" }, isA<BuiltinFilterDelayProcessor>, "Filter Delay", false, 6 },
        { { "grain-delay", "graindelay" }, isA<BuiltinGrainDelayProcessor>, "Grain Delay", false, 4 },
        { { "beat-repeat", "beatrepeat" }, isA<BuiltinBeatRepeatProcessor>, "Beat Repeat", false, 0 },
    });
}

TEST (BuiltinEffects2Kinds, AMonoBufferPlaysTheLeftOfACentredPair)
{
    // One channel in: the right input is the left, and only channel 0 is written, so it comes
    // out as the left of a stereo pair of two equal channels. Multiband Dynamics is not among
    // them: its band envelopes, shared by both channels, are updated once per sample in mono and
    // twice in stereo (its own tests model both).
    struct Case { const char* kind; Params values; };
    const Case cases[] = {
        { "glue", { { "threshold", -30 }, { "softClip", 1 } } },
        { "drum-buss", { { "boom", 0.7f } } },
        { "echo", { { "channelMode", 1 }, { "feedback", 0.6f }, { "time", 0.1f }, { "sync", 0 } } },
        { "filter-delay", { { "LTime", 0.05f }, { "RTime", 0.07f } } },
        { "grain-delay", { { "delay", 0.05f }, { "randomPitch", 5 } } },
        { "beat-repeat", { { "interval", 0 } } },
    };
    for (const auto& c : cases)
    {
        auto mono = makeWith (c.kind, c.values), stereo = makeWith (c.kind, c.values);
        mono->reset();
        stereo->reset();
        auto input = burst (72000, 60000);
        input[1] = input[0];
        auto pair = toBuffer (input);
        juce::AudioBuffer<float> single (1, 72000);
        single.copyFrom (0, 0, pair, 0, 0, 72000);
        run (*stereo, pair);
        run (*mono, single);
        for (int i = 0; i < 72000; ++i)
            ASSERT_EQ (single.getSample (0, i), pair.getSample (0, i)) << c.kind << " at " << i;
    }
}

TEST (BuiltinEffects2Kinds, ReleasedDelayLinesPassTheInputUntilPreparedAgain)
{
    for (const char* kind : { "echo", "filter-delay", "grain-delay", "beat-repeat" })
    {
        auto device = make (kind);
        device->releaseResources();
        const auto input = toBuffer (burst (96000, 96000));
        auto buffer = input;
        run (*device, buffer);
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < 96000; ++i)
                ASSERT_EQ (buffer.getSample (ch, i), input.getSample (ch, i)) << kind;

        device->prepareToPlay (48000, 512);
        run (*device, buffer);
        double moved = 0;
        for (int i = 0; i < 96000; ++i)
            moved = std::max (moved, (double) std::abs (buffer.getSample (0, i) - input.getSample (0, i)));
        EXPECT_GT (moved, 1e-3) << kind << " works again after prepareToPlay";
    }
}
