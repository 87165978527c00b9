// Automation envelopes of applied sessions played through the engine's own audio callback: each automated value is
// heard as the same session with that value set in its mixer, clip or device would sound; tempo and time signature
// reach the transport; controllers reach the test instrument. The callback allocates nothing and takes no lock
// while lanes play, are recorded into and are replaced, also beside a control thread that records.
#include "hosting/PluginBridge.h"
#include "support/RealtimeCounter.h"
#include "CallbackRig.h"

#include <atomic>
#include <cmath>
#include <thread>

using namespace orvantix::test;

namespace
{
// A session of one track "a" playing a steady 0.5 for 8 beats, with the track, clip, group, master and return parts
// given as JSON texts.
struct Parts
{
    juce::String trackMixer = R"("mixer":{"gain":1,"pan":0.5})";
    juce::String trackExtra;   // more keys of track a (sends, devices, envelopes, routing)
    juce::String clipExtra;    // more keys of its clip
    juce::String others;       // more tracks, after a comma
    juce::String top;          // more keys of the document (groups, master)
};

juce::String documentOf (const juce::File& file, const Parts& p)
{
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8}" + p.top + ",\"tracks\":[{\"id\":\"a\","
           + p.trackMixer + p.trackExtra + ",\"clips\":[{\"id\":\"ca\",\"path\":" + juce::JSON::toString (file.getFullPathName())
           + ",\"startBeat\":0,\"lengthBeats\":8" + p.clipExtra + "}]}" + p.others + "]}";
}

juce::String envelope (int id, const juce::String& target, const juce::String& events, const juce::String& extra = {})
{
    return "{\"targetId\":" + juce::String (id) + ",\"target\":" + target + ",\"interpKind\":\"linear\",\"events\":" + events + extra + "}";
}

juce::String trackTarget (const juce::String& kind, const juce::String& more = {})
{
    return "{\"kind\":\"" + kind + "\",\"owner\":{\"type\":\"track\",\"id\":\"a\"}" + more + "}";
}

// The two output channels of the block that starts at the beat, after the transport has played up to it.
struct Heard
{
    std::vector<float> left, right;
};

Heard play (CallbackRig& rig, double startBeat, int blocks = 4)
{
    // The blocks heard play the session just applied, not the one before it that a busy pick-up keeps for a block.
    EXPECT_TRUE (rig.awaitPublishedGraph());
    rig.engine.seekBeats (startBeat);
    rig.engine.play();
    for (int i = 0; i < blocks; ++i)
        rig.runBlock();
    return { rig.output[0], rig.output[1] };
}

juce::File steadyClip (CallbackRig& rig, const juce::String& name = "steady.wav")
{
    auto f = rig.folder.dir.getChildFile (name);
    EXPECT_TRUE (writeWav (f, 48000.0, 1, 48000 * 5, [] (int, int64_t) { return 0.5f; }));
    return f;
}

// Zero crossings upward in the samples: twice the frequency ratio of two sines is the ratio of these counts.
int upwardCrossings (const std::vector<float>& s)
{
    int n = 0;
    for (size_t i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0.0f && s[i] >= 0.0f)
            ++n;
    return n;
}
} // namespace

// Every mixer, clip and role case: the automated session sounds as its reference, which sets the value by hand. Each
// automated session's own mixer value differs, so hearing the reference means the envelope's value won.
TEST (SessionAutomation, AutomatedValuesAreHeardAsTheValuesTheyStandFor)
{
    const juce::String constant09 = R"([{"time":0,"value":0.9}])";
    const juce::String ramp = R"([{"time":0,"value":0},{"time":4,"value":1}])";
    const auto groupTarget = R"({"kind":"mixerGain","owner":{"type":"group","id":"g"}})";
    const auto masterTarget = R"({"kind":"mixerPan","owner":{"type":"master","id":""}})";
    const auto returnTrack = R"(,{"id":"r","kind":"return","mixer":{"gain":1,"pan":0.5}})";
    const auto groupOf = [] (const char* gain) { return juce::String (R"(,"groups":[{"id":"g","mixer":{"gain":)") + gain + R"(,"pan":0.5}}])"; };

    struct Case
    {
        const char* name;
        double beat;
        Parts automated, reference;
        int blocks = 4;   // the block heard is the last one played from the beat
    };
    const Case cases[] = {
        { "track gain", 0.0,
          { R"("mixer":{"gain":0.2,"pan":0.5})", ",\"automationEnvelopes\":[" + envelope (1, trackTarget ("mixerGain"), constant09) + "]" },
          { R"("mixer":{"gain":0.9,"pan":0.5})" } },
        { "track gain, linear at the middle of its ramp", 2.0,
          { R"("mixer":{"gain":0.2,"pan":0.5})", ",\"automationEnvelopes\":[" + envelope (1, trackTarget ("mixerGain"), ramp) + "]" },
          { R"("mixer":{"gain":0.5,"pan":0.5})" }, 1 },
        { "track pan", 0.0,
          { R"("mixer":{"gain":1,"pan":0.5})", ",\"automationEnvelopes\":[" + envelope (2, trackTarget ("mixerPan"), R"([{"time":0,"value":0.1}])") + "]" },
          { R"("mixer":{"gain":1,"pan":0.1})" } },
        { "track gain modulated by half", 0.0,
          { R"("mixer":{"gain":0.8,"pan":0.5})",
            ",\"automationEnvelopes\":[" + envelope (3, trackTarget ("mixerGain"), R"([{"time":0,"value":0.5}])", R"(,"role":"modulation")") + "]" },
          { R"("mixer":{"gain":0.4,"pan":0.5})" } },
        { "speaker off", 0.0,
          { R"("mixer":{"gain":1,"pan":0.5})", ",\"automationEnvelopes\":[" + envelope (4, trackTarget ("mixerSpeaker"), R"([{"time":0,"value":0}])", R"(,"valueKind":"bool")") + "]" },
          { R"("mixer":{"gain":1,"pan":0.5,"speakerOn":false})" } },
        { "send to a return", 0.0,
          { R"("mixer":{"gain":1,"pan":0.5})",
            R"(,"routing":{"outputType":"sendsOnly"},"sends":[0],"automationEnvelopes":[)" + envelope (5, trackTarget ("send", R"(,"sendIndex":0)"), R"([{"time":0,"value":0.7}])") + "]",
            {}, returnTrack },
          { R"("mixer":{"gain":1,"pan":0.5})", R"(,"routing":{"outputType":"sendsOnly"},"sends":[0.7])", {}, returnTrack } },
        { "group gain", 0.0,
          { R"("mixer":{"gain":1,"pan":0.5})", R"(,"groupId":"g")", {}, {},
            juce::String (R"(,"groups":[{"id":"g","mixer":{"gain":1,"pan":0.5},"automationEnvelopes":[)") + envelope (6, groupTarget, R"([{"time":0,"value":0.3}])") + "]}]" },
          { R"("mixer":{"gain":1,"pan":0.5})", R"(,"groupId":"g")", {}, {}, groupOf ("0.3") } },
        { "master pan", 0.0,
          { R"("mixer":{"gain":1,"pan":0.5})", {}, {}, {}, ",\"master\":{\"automationEnvelopes\":[" + envelope (7, masterTarget, R"([{"time":0,"value":0.2}])") + "]}" },
          { R"("mixer":{"gain":1,"pan":0.5})", {}, {}, {}, R"(,"master":{"mixer":{"gain":0.85,"pan":0.2}})" } },
        { "clip gain", 0.0,
          { R"("mixer":{"gain":1,"pan":0.5})", {}, ",\"envelopes\":[" + envelope (8, trackTarget ("clipGain"), R"([{"time":0,"value":0.25}])") + "]" },
          { R"("mixer":{"gain":1,"pan":0.5})", {}, R"(,"gainDb":-12.041199826559248)" } },
    };
    for (const auto& c : cases)
    {
        CallbackRig automated, reference;
        ASSERT_EQ (automated.apply (documentOf (steadyClip (automated), c.automated)), "") << c.name;
        ASSERT_EQ (reference.apply (documentOf (steadyClip (reference), c.reference)), "") << c.name;
        const auto heard = play (automated, c.beat, c.blocks);
        const auto expected = play (reference, c.beat, c.blocks);
        for (int i : { 0, 255, block - 1 })
        {
            EXPECT_NEAR (heard.left[(size_t) i], expected.left[(size_t) i], 1.0e-5) << c.name << " left, frame " << i;
            EXPECT_NEAR (heard.right[(size_t) i], expected.right[(size_t) i], 1.0e-5) << c.name << " right, frame " << i;
        }
        if (juce::String (c.name) != "speaker off")
            EXPECT_GT (std::abs (expected.left[100]) + std::abs (expected.right[100]), 0.01f) << c.name;
    }
}

// A clip transposed by automation (+12 semitones, 0.625) plays its sine an octave up, as the same clip transposed in
// the document does.
TEST (SessionAutomation, ClipTransposeAutomationRaisesThePitch)
{
    auto sineClip = [] (CallbackRig& rig) {
        auto f = rig.folder.dir.getChildFile ("sine.wav");
        EXPECT_TRUE (writeWav (f, 48000.0, 1, 48000 * 5, [] (int, int64_t k) { return sineAt (375.0, 48000.0, k, 0.5); }));
        return f;
    };
    CallbackRig automated, plain, reference;
    Parts transposed;
    transposed.clipExtra = ",\"envelopes\":[" + envelope (9, trackTarget ("clipTranspose"), R"([{"time":0,"value":0.625}])") + "]";
    Parts byHand;
    byHand.clipExtra = R"(,"pitchCoarse":12)";
    ASSERT_EQ (automated.apply (documentOf (sineClip (automated), transposed)), "");
    ASSERT_EQ (plain.apply (documentOf (sineClip (plain), {})), "");
    ASSERT_EQ (reference.apply (documentOf (sineClip (reference), byHand)), "");
    for (auto* rig : { &automated, &plain, &reference })
        play (*rig, 0.0, 16);
    // 16 blocks of 512 frames hold 64 periods of 375 Hz; an octave up, 128.
    const int base = upwardCrossings (plain.captured[0]);
    EXPECT_NEAR (base, 64, 1);
    EXPECT_NEAR (upwardCrossings (automated.captured[0]), 2 * base, 2);
    EXPECT_EQ (upwardCrossings (automated.captured[0]), upwardCrossings (reference.captured[0]));
}

// Tempo and time-signature lanes of the master set the transport: 0.5 is 170 BPM (and the transport moves at that
// tempo in the same block), 0.2 is a numerator of 4, 0.9 a denominator of 16; a device parameter lane sets the
// parameter of the device it names.
TEST (SessionAutomation, TempoTimeSignatureAndDeviceParametersFollowTheirLanes)
{
    CallbackRig rig;
    const auto gain = juce::JSON::toString (testPlugin ("OrvGain").getFullPathName());
    Parts p;
    p.trackExtra = ",\"devices\":[{\"instanceId\":\"g\",\"path\":" + gain + "}],\"automationEnvelopes\":["
                 + envelope (12, R"({"kind":"deviceParam","owner":{"type":"track","id":"a"},"deviceInstanceId":"g","paramId":"gain"})",
                             R"([{"time":0,"value":0.25},{"time":8,"value":0.25}])")
                 + "]";
    p.top = ",\"master\":{\"automationEnvelopes\":[" + envelope (10, R"({"kind":"transportBpm"})", R"([{"time":0,"value":0.5}])") + ","
          + envelope (11, R"({"kind":"transportTimeSigNum"})", R"([{"time":0,"value":0.2}])") + ","
          + envelope (13, R"({"kind":"transportTimeSigDen"})", R"([{"time":0,"value":0.9}])") + "]}";
    ASSERT_EQ (rig.apply (documentOf (steadyClip (rig), p)), "");
    ASSERT_EQ (rig.engine.transport().tempo(), 120.0);
    rig.engine.play();
    rig.runBlock();
    EXPECT_DOUBLE_EQ (rig.engine.transport().tempo(), 170.0);
    EXPECT_NEAR (rig.engine.transport().position(), 170.0 / 60.0 * block / 48000.0, 1.0e-12);
    EXPECT_EQ (rig.engine.transport().timeSigNumerator(), 4);
    EXPECT_EQ (rig.engine.transport().timeSigDenominator(), 16);
    auto* device = rig.engine.slots().findPlugin ("g");
    ASSERT_NE (device, nullptr);
    auto* param = device->findParamUnlocked ("gain");
    ASSERT_NE (param, nullptr);
    EXPECT_NEAR (param->getValue(), 0.25f, 1.0e-6f);
}

// Automation holds while the transport plays; once it stops, the strips mix with their own values again, so a
// session applied while stopped never inherits a past block's overrides.
TEST (SessionAutomation, AStoppedTransportMixesWithTheStripsOwnValues)
{
    CallbackRig rig;
    Parts p;
    p.trackExtra = ",\"automationEnvelopes\":[" + envelope (1, trackTarget ("mixerGain"), R"([{"time":0,"value":0.9}])") + "]";
    ASSERT_EQ (rig.apply (documentOf (steadyClip (rig), p)), "");
    rig.engine.play();
    rig.runBlock();
    EXPECT_NE (rig.engine.automation().outputs().tracks[0].setMask & MixerOverride::gainBit, 0u);
    EXPECT_FLOAT_EQ (rig.engine.automation().outputs().tracks[0].gain, 0.9f);
    rig.engine.stop();
    rig.runBlock();
    EXPECT_EQ (rig.engine.automation().outputs().tracks[0].setMask, 0u);
}

// MIDI controller automation of a MIDI clip reaches the track's instrument, after the controller reset the first
// block of that clip's automation sends: bend centred, then volume 100, pan 64 and expression 127 (so the
// instrument is neither muted nor hard-panned), the other controllers 0.
TEST (SessionAutomation, ClipControllerAutomationReachesTheInstrumentAfterAResetThatKeepsItAudible)
{
    CallbackRig rig;
    const auto synth = juce::JSON::toString (testPlugin ("OrvSynth").getFullPathName());
    const auto doc = "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":8},\"tracks\":[{\"id\":\"m\",\"kind\":\"midi\","
                     "\"midiChannel\":1,\"devices\":[{\"instanceId\":\"syn\",\"path\":" + synth + "}],\"midiClips\":[{\"id\":\"mc\",\"startBeat\":0,"
                     "\"lengthBeats\":8,\"notes\":[{\"pitch\":60,\"startBeat\":0,\"lengthBeats\":4}],\"envelopes\":["
                     + envelope (20, R"({"kind":"midiCc","owner":{"type":"track","id":"m"},"cc":74})", R"([{"time":0,"value":0.5}])") + "]}]}]}";
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.play();
    rig.runBlock();
    rig.runBlock();
    auto* synthDevice = rig.engine.slots().findPlugin ("syn");
    ASSERT_NE (synthDevice, nullptr);
    juce::String chunk;
    ASSERT_EQ (synthDevice->getStateChunkBase64 (chunk), "");
    auto log = juce::StringArray::fromTokens (testPluginStateField (pluginTextOfChunk (chunk), "midi"), ",", "");
    // The note (velocity 0.8 is 102) and the block's controllers: reset and lane value in the first block, the lane
    // value alone in the second. A VST3 plug-in takes controllers and bend as parameter changes, which keep the last
    // value of a sample (the reset's 74 = 0 gives way to the lane's 64) and not their order against the notes.
    juce::StringArray expected { "90 3c 66", "e0 00 40", "b0 01 00", "b0 02 00", "b0 07 64", "b0 0a 40", "b0 0b 7f", "b0 40 00",
                                 "b0 47 00", "b0 4a 40", "b0 4a 40" };
    log.sort (false);
    expected.sort (false);
    EXPECT_EQ (log, expected) << log.joinIntoString (",");
}

// While lanes of every kind play, while points are recorded into them between blocks and while the session is
// replaced, the callback neither allocates nor takes a lock. Device parameter lanes are left out: a parameter is set
// with the framework's host notification, which takes a listener lock inside the framework.
TEST (SessionAutomation, TheCallbackNeitherAllocatesNorLocksWhileAutomationPlaysIsRecordedAndIsReplaced)
{
    // Built-in devices: a hosted VST3 plug-in's MIDI and parameter paths lock inside the framework's hosting code.
    CallbackRig rig;
    Parts p;
    p.trackExtra = ",\"devices\":[{\"instanceId\":\"g\",\"path\":\"builtin:utility\"}],\"sends\":[0.2],\"automationEnvelopes\":["
                 + envelope (1, trackTarget ("mixerGain"), R"([{"time":0,"value":0.2},{"time":2,"value":1}])") + ","
                 + envelope (7, R"({"kind":"deviceParam","owner":{"type":"track","id":"a"},"deviceInstanceId":"g","paramId":"gain"})",
                             R"([{"time":0,"value":0.3},{"time":2,"value":0.7}])") + ","
                 + envelope (2, trackTarget ("mixerPan"), R"([{"time":0,"value":0.2},{"time":2,"value":0.8}])") + ","
                 + envelope (3, trackTarget ("send", R"(,"sendIndex":0)"), R"([{"time":0,"value":0.2},{"time":2,"value":0.8}])") + "]";
    p.clipExtra = ",\"envelopes\":[" + envelope (5, trackTarget ("clipGain"), R"([{"time":0,"value":0.5},{"time":2,"value":1}])") + "]";
    p.others = R"(,{"id":"r","kind":"return","mixer":{"gain":1,"pan":0.5}})";
    p.top = ",\"master\":{\"automationEnvelopes\":[" + envelope (6, R"({"kind":"transportBpm"})", R"([{"time":0,"value":0.3},{"time":4,"value":0.4}])") + "]}";
    const auto doc = documentOf (steadyClip (rig), p);
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.setAutomationMode ("write");
    rig.engine.play();

    rig.runCounted (20);
    for (int i = 0; i < 10; ++i)
    {
        const auto target = juce::JSON::parse (trackTarget ("mixerGain"));
        EXPECT_TRUE (rig.engine.recordAutomationValue (1, target, 0.1 * i, 0.5f).wrote);
        EXPECT_TRUE (rig.engine.recordAutomationValue (40 + i, target, 0.1 * i, 0.5f).wrote) << "a new lane";
        rig.runCounted (4);
    }
    ASSERT_EQ (rig.apply (doc), "");
    rig.runCounted (20);
    rig.expectNoAllocationOrLock();
    EXPECT_GT (rig.engine.meters().telemetry().masterLevels().peakL, 0.0f);
    // The device parameter lane played too: its value moved off its start, between the lane's two points.
    const float automated = rig.engine.slots().findPlugin ("g")->findParamUnlocked ("gain")->getValue();
    EXPECT_GT (automated, 0.3f);
    EXPECT_LT (automated, 0.7f);
}

// The callback runs on a thread of its own while the control thread records points (new lanes and old) and the
// message thread applies the session again: the threaded part that ThreadSanitizer checks.
TEST (SessionAutomationThreads, RecordingAndApplyingRunBesideTheCallback)
{
    CallbackRig rig;
    Parts p;
    p.trackExtra = ",\"automationEnvelopes\":[" + envelope (1, trackTarget ("mixerGain"), R"([{"time":0,"value":0.2},{"time":2,"value":1}])") + "]";
    const auto doc = documentOf (steadyClip (rig), p);
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.setAutomationMode ("write");
    rig.engine.play();

    DeviceThread device (rig);
    std::thread control ([&] {
        const auto target = juce::JSON::parse (trackTarget ("mixerGain"));
        for (int i = 0; i < 60; ++i)
        {
            rig.engine.recordAutomationValue (1 + i % 3, target, 0.05 * i, (float) (i % 10) / 10.0f);
            rig.engine.reenableAutomation (0);
        }
    });
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (rig.apply (doc), "");
        EXPECT_TRUE (device.advances());
    }
    control.join();
}
