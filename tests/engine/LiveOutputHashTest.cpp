// Fixed sessions played through the engine's own audio callback, block by block as a device thread would, with a
// hash of every output sample: a change that must leave live play as it was leaves each hash as it is pinned below.
//
// The sessions are built here from audio generated with a fixed seed and from built-in devices only: clips at two
// file rates, device chains, groups three levels deep, returns with sends before and after the fader, a keyed
// compressor, automation of faders, pans, device parameters and the tempo, a MIDI track into an instrument, a loop;
// the primary plug-in as the master insert with the primary sequence, queued parameters, live notes, the master
// bypass, the dry monitor and the test tone; and the input side: an External Audio Effect on a track, a track that
// monitors its input, an armed auto-monitor track that resamples the master and tracks that play to hardware outputs.
//
// Re-pinning, after a change that is meant to alter the sound: run
//     ORVANTIX_PRINT_LIVE_HASHES=1 build/tests/engine/engine_tests --gtest_filter='LiveOutputHash.*'
// which prints each session's new line of `pinned` in place of comparing; paste them over the old ones.
#include "engine/HostEngine.h"
#include "rt/DeferredDeleteQueue.h"
#include "session/SessionReport.h"
#include "support/AudioFileSupport.h"

#include <gtest/gtest.h>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <vector>

namespace
{
using namespace orvantix::test;

constexpr int block = 512;
constexpr double rate = 48000.0;

// The expected hash of each session's outputs (FNV-1a, 64 bits, over the output channels' float bytes, block by
// block, channel by channel), as the Release build plays them. A change that alters the sound on purpose (a device's
// algorithm, the mix, a fix) updates the lines it moves, in the same commit: the failure message prints the new line.
const std::map<std::string, uint64_t> pinned {
    { "mix", 0x5e9367857043a744ULL },
    { "insert", 0xf716df5fd32bf526ULL },
    { "hardware", 0x273d3648d8d1dc74ULL },
};

bool printingNewHashes()
{
    const char* value = std::getenv ("ORVANTIX_PRINT_LIVE_HASHES");
    return value != nullptr && *value != 0 && *value != '0';
}

struct Fnv1a64
{
    void add (const void* data, size_t bytes)
    {
        for (size_t i = 0; i < bytes; ++i)
            value = (value ^ static_cast<const unsigned char*> (data)[i]) * 0x100000001b3ULL;
    }
    uint64_t value = 0xcbf29ce484222325ULL;
};

// The signal generator of the clips and the input: the 48-bit linear congruential step of the built-in devices'
// random source, from a fixed seed.
struct Noise
{
    explicit Noise (uint64_t s) : seed (s) {}
    float next()
    {
        seed = (seed * 0x5DEECE66DULL + 11) & ((1ULL << 48) - 1);
        return (float) ((double) (seed >> 16) / 2147483648.0 - 1.0);
    }
    uint64_t seed;
};

// One engine fed as a device would feed it: `outputs` channels out, `inputs` in (a fixed signal), 48 kHz, 512 frames.
struct LiveRig
{
    LiveRig (int outputChannels, int inputChannels) : outs (outputChannels), ins (inputChannels)
    {
        engine.prepareTransport (rate, block);
        output.assign ((size_t) outs, std::vector<float> (block, 0.0f));
        input.assign ((size_t) ins, std::vector<float> (block, 0.0f));
        for (auto& channel : output)
            outPointers.push_back (channel.data());
        for (auto& channel : input)
            inPointers.push_back (channel.data());
    }
    ~LiveRig()
    {
        engine.unload();
        DeferredDeleteQueue::instance().flushAll();
    }

    juce::File file (const juce::String& name, double fileRate, int seconds, const std::function<float (int, int64_t, Noise&)>& value)
    {
        auto f = folder.dir.getChildFile (name);
        Noise noise (20261217 + (uint64_t) name.hashCode64());
        EXPECT_TRUE (writeWav (f, fileRate, 2, (int64_t) (fileRate * seconds), [&] (int c, int64_t k) { return value (c, k, noise); }));
        return f;
    }
    juce::String path (const juce::File& f) const { return juce::JSON::toString (f.getFullPathName()); }

    void apply (const juce::String& document)
    {
        auto parsed = juce::JSON::parse (document);
        ASSERT_TRUE (parsed.isObject()) << document;
        SessionReport report;
        ASSERT_EQ (engine.setSession (parsed, &report), "");
        // Every entry of the document is kept and does what it names.
        EXPECT_TRUE (report.dropped.isEmpty()) << report.dropped.joinIntoString ("; ");
        EXPECT_TRUE (report.warnings.isEmpty()) << report.warnings.joinIntoString ("; ");
    }

    // Runs `count` blocks, each with `before` called first (given the block's index), and hashes the outputs.
    void run (int count, const std::function<void (int)>& before = {})
    {
        for (int b = 0; b < count; ++b, ++blocks)
        {
            if (before)
                before (b);
            for (int c = 0; c < ins; ++c)
                for (int i = 0; i < block; ++i)
                {
                    const int64_t k = (int64_t) blocks * block + i;
                    input[(size_t) c][(size_t) i] = sineAt (c == 0 ? 330.0 : 495.0, rate, k, 0.3) + 0.05f * inputNoise.next();
                }
            engine.audioDeviceIOCallbackWithContext (ins > 0 ? inPointers.data() : nullptr, ins, outPointers.data(), outs, block, {});
            for (const auto& channel : output)
            {
                hash.add (channel.data(), channel.size() * sizeof (float));
                for (float v : channel)
                    peak = std::max (peak, std::abs (v));
            }
        }
    }

    TempFolder folder;
    HostEngine engine;
    const int outs, ins;
    std::vector<std::vector<float>> output, input;
    std::vector<float*> outPointers;
    std::vector<const float*> inPointers;
    Noise inputNoise { 77 };
    Fnv1a64 hash;
    float peak = 0.0f;
    int blocks = 0;
};

// The clips' audio: noise bursts on every beat at 120 BPM, a chord of sines with a little noise, and a slow sweep
// at 44.1 kHz (a converted read).
juce::String drums (LiveRig& rig)
{
    return rig.path (rig.file ("drums.wav", rate, 2, [] (int, int64_t k, Noise& n) {
        return 0.8f * (float) std::exp (-(double) (k % 24000) / rate * 30.0) * n.next();
    }));
}
juce::String bass (LiveRig& rig)
{
    return rig.path (rig.file ("bass.wav", rate, 2, [] (int c, int64_t k, Noise& n) {
        return (c == 0 ? 1.0f : 0.9f) * (sineAt (110.0, rate, k, 0.3) + sineAt (165.0, rate, k, 0.2) + 0.05f * n.next());
    }));
}
juce::String pad (LiveRig& rig)
{
    return rig.path (rig.file ("pad.wav", 44100.0, 2, [] (int c, int64_t k, Noise&) {
        const double t = (double) k / 44100.0;
        return (float) (0.4 * std::sin (2.0 * juce::MathConstants<double>::pi * (220.0 * t + 55.0 * t * t) * (c == 0 ? 1.0 : 1.01)));
    }));
}

juce::String clip (const juce::String& id, const juce::String& path, double start, double length, const juce::String& extra = {})
{
    return "{\"id\":\"" + id + "\",\"path\":" + path + ",\"startBeat\":" + juce::String (start) + ",\"lengthBeats\":"
         + juce::String (length) + extra + "}";
}

// Compares the session's hash with its pinned value, or prints the line to pin.
void expectPinned (const std::string& name, const LiveRig& rig)
{
    char value[24], line[96];
    std::snprintf (value, sizeof value, "0x%016" PRIx64, rig.hash.value);
    std::snprintf (line, sizeof line, "{ \"%s\", %sULL },", name.c_str(), value);
    ::testing::Test::RecordProperty ("hash_" + name, value);
    // A hash of silence proves nothing.
    EXPECT_GT (rig.peak, 0.01f) << name;
    if (printingNewHashes())
    {
        std::printf ("    %s\n", line);
        return;
    }
    const auto expected = pinned.find (name);
    ASSERT_NE (expected, pinned.end()) << name;
    EXPECT_EQ (rig.hash.value, expected->second)
        << name << ": the live output changed. If the change is meant, replace the \"" << name << "\" line of `pinned` in "
           "tests/engine/LiveOutputHashTest.cpp with\n    " << line << "\n(ORVANTIX_PRINT_LIVE_HASHES=1 prints every session's new line; see the top of the file)";
}
} // namespace

// Tracks in groups three levels deep with their own chains and sends, two returns (the second before the fader), a
// keyed compressor, a MIDI track into an instrument, automation of a fader, a pan, a device parameter, a MIDI
// controller and the tempo, the master chain and fader, playing through the loop's end.
TEST (LiveOutputHash, GroupsReturnsSidechainAutomationAndAnInstrument)
{
    LiveRig rig (2, 0);
    const auto d = drums (rig), b = bass (rig), p = pad (rig);
    rig.apply (
        "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":1,\"loopEndBeat\":7,\"arrangementBeats\":8},"
        "\"sendsPre\":[false,true],"
        "\"groups\":["
        "{\"id\":\"top\",\"mixer\":{\"gain\":0.85,\"pan\":0.45},\"sends\":[0.3,0],"
        "\"devices\":[{\"instanceId\":\"top-glue\",\"path\":\"builtin:glue-compressor\",\"params\":{\"threshold\":0.5}}]},"
        "{\"id\":\"mid\",\"parentGroupId\":\"top\",\"sends\":[0,0.35],"
        "\"devices\":[{\"instanceId\":\"mid-eq\",\"path\":\"builtin:eq-three\",\"params\":{\"gainLo\":0.8}}]},"
        "{\"id\":\"low\",\"parentGroupId\":\"mid\",\"mixer\":{\"gain\":0.9},\"sends\":[0.25,0.25],"
        "\"devices\":[{\"instanceId\":\"low-sat\",\"path\":\"builtin:saturator\",\"params\":{\"drive\":0.4}}],"
        "\"automationEnvelopes\":[{\"targetId\":30,\"target\":{\"kind\":\"mixerPan\",\"owner\":{\"type\":\"group\",\"id\":\"low\"}},"
        "\"interpKind\":\"linear\",\"events\":[{\"time\":0,\"value\":0.2},{\"time\":8,\"value\":0.8}]}]}],"
        "\"tracks\":["
        "{\"id\":\"drums\",\"groupId\":\"low\",\"sends\":[0.4,0.1],\"clips\":[" + clip ("d1", d, 0, 4) + "," + clip ("d2", d, 4, 4, ",\"gainDb\":-3") + "],"
        "\"devices\":[{\"instanceId\":\"drums-eq\",\"path\":\"builtin:eq-eight\"}]},"
        "{\"id\":\"keys\",\"kind\":\"midi\",\"groupId\":\"low\",\"routing\":{\"outputType\":\"main\"},"
        "\"devices\":[{\"instanceId\":\"keys-synth\",\"path\":\"builtin:analog\"},{\"instanceId\":\"keys-filter\",\"path\":\"builtin:auto-filter\"}],"
        "\"midiClips\":[{\"id\":\"k1\",\"startBeat\":0,\"lengthBeats\":8,\"notes\":["
        "{\"id\":\"n1\",\"pitch\":60,\"startBeat\":0,\"lengthBeats\":1,\"velocity\":0.9},{\"id\":\"n2\",\"pitch\":64,\"startBeat\":1.5,\"lengthBeats\":1},"
        "{\"id\":\"n3\",\"pitch\":67,\"startBeat\":3,\"lengthBeats\":2,\"ratchet\":3},{\"id\":\"n4\",\"pitch\":71,\"startBeat\":5.25,\"lengthBeats\":1.5}]}],"
        "\"automationEnvelopes\":["
        "{\"targetId\":2,\"target\":{\"kind\":\"deviceParam\",\"owner\":{\"type\":\"track\",\"id\":\"keys\"},\"deviceInstanceId\":\"keys-filter\",\"paramId\":\"cutoff\"},"
        "\"interpKind\":\"linear\",\"events\":[{\"time\":0,\"value\":0.2},{\"time\":8,\"value\":0.9}]},"
        "{\"targetId\":4,\"target\":{\"kind\":\"midiCc\",\"owner\":{\"type\":\"track\",\"id\":\"keys\"},\"cc\":1},"
        "\"interpKind\":\"stepped\",\"events\":[{\"time\":0,\"value\":0},{\"time\":4,\"value\":1}]}]},"
        "{\"id\":\"bass\",\"groupId\":\"mid\",\"mixer\":{\"gain\":0.7,\"pan\":0.4},\"clips\":[" + clip ("b1", b, 0, 8, ",\"pitchCoarse\":-5,\"loop\":{\"startBeat\":0,\"endBeat\":4}") + "],"
        "\"devices\":[{\"instanceId\":\"bass-comp\",\"path\":\"builtin:compressor\",\"sidechainTrackId\":\"drums\",\"params\":{\"sidechainOn\":1,\"threshold\":0.2}}],"
        "\"automationEnvelopes\":[{\"targetId\":1,\"target\":{\"kind\":\"mixerGain\",\"owner\":{\"type\":\"track\",\"id\":\"bass\"}},"
        "\"interpKind\":\"linear\",\"events\":[{\"time\":0,\"value\":0},{\"time\":4,\"value\":0.7}]}]},"
        "{\"id\":\"pad\",\"groupId\":\"top\",\"sends\":[0,0.5],\"clips\":[" + clip ("p1", p, 1, 6, ",\"offsetBeats\":0.5,\"fadeInBeats\":0.5") + "]},"
        "{\"id\":\"verb\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"verb-fx\",\"path\":\"builtin:reverb\"}]},"
        "{\"id\":\"echo\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"echo-fx\",\"path\":\"builtin:delay\"}]}],"
        "\"master\":{\"mixer\":{\"gain\":0.8},\"devices\":[{\"instanceId\":\"master-lim\",\"path\":\"builtin:limiter\"}],"
        "\"automationEnvelopes\":[{\"targetId\":9,\"target\":{\"kind\":\"transportBpm\"},\"interpKind\":\"linear\","
        "\"events\":[{\"time\":0,\"value\":0.269},{\"time\":8,\"value\":0.35}]}]}}");
    rig.engine.play();
    ASSERT_TRUE (rig.engine.transport().playing());
    rig.run (400);
    expectPinned ("mix", rig);
}

// The primary plug-in as the master insert: a MIDI effect playing the primary sequence and live notes (heard on the
// preview voice) over the mix, queued parameters, the master bypass on and off, the master gain, the dry monitor and
// the test tone; then an effect in its place.
TEST (LiveOutputHash, PrimaryPlugInAsTheMasterInsert)
{
    LiveRig rig (2, 0);
    const auto d = drums (rig), b = bass (rig);
    ASSERT_EQ (rig.engine.slots().loadBuiltin ("chord", {}), "");
    rig.apply ("{\"version\":2,\"insertTrackId\":\"ins\",\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":4,\"arrangementBeats\":4},"
               "\"tracks\":[{\"id\":\"drums\",\"mixer\":{\"pan\":0.3},\"clips\":[" + clip ("d1", d, 0, 4) + "]},"
               "{\"id\":\"ins\",\"clips\":[" + clip ("i1", b, 0, 4) + "]}]}");
    rig.engine.setMidiSequence (juce::JSON::parse (
        R"({"loopBeats":4,"notes":[{"pitch":48,"startBeat":0,"lengthBeats":0.4},{"pitch":55,"startBeat":0.5,"lengthBeats":0.4,"velocity":0.5},)"
        R"({"pitch":60,"startBeat":1,"lengthBeats":1.5},{"pitch":52,"startBeat":2.75,"lengthBeats":0.75,"velocity":1}]})"));
    rig.engine.play();
    ASSERT_TRUE (rig.engine.transport().playing());
    rig.run (200, [&] (int b) {
        switch (b)
        {
            case 20: rig.engine.live().noteOn (72, 0.7f); break;
            case 30: rig.engine.live().noteOff (72); break;
            case 40: EXPECT_TRUE (rig.engine.live().queueParam ("type", 0.5f, 100)); break;
            case 60: rig.engine.live().setBypassed (true); break;
            case 90: rig.engine.live().setBypassed (false); break;
            case 100: rig.engine.live().setMasterGain (0.6f); break;
            case 110: rig.engine.live().setDryMonitor (true, 0.5f, false); rig.engine.live().noteOn (64, 0.9f); break;
            case 130: rig.engine.live().noteOff (64); rig.engine.live().setDryMonitor (false, 0.4f, false); break;
            case 150: rig.engine.live().setTestTone (true, -30.0, 660.0); break;
            case 170: rig.engine.live().setTestTone (false, -36.0, 440.0); break;
            default: break;
        }
    });

    // An audio effect as the primary plug-in in place of the MIDI effect.
    ASSERT_EQ (rig.engine.slots().loadBuiltin ("phaser-flanger", {}), "");
    rig.engine.play();
    rig.run (150, [&] (int b) {
        if (b == 10)
            EXPECT_TRUE (rig.engine.live().queueParam ("feedback", 0.8f, 0));
        if (b == 50)
            EXPECT_TRUE (rig.engine.live().queueParam ("mode", 1.0f, 300));
    });
    expectPinned ("insert", rig);
}

// The input side, with six outputs and two inputs: an External Audio Effect sending to outputs 3/4 and taking its
// return from the inputs, a track that monitors its input, an armed auto-monitor track that resamples the master into
// a return, a track that plays to outputs 5/6, and a MIDI track that monitors the live notes into an instrument.
TEST (LiveOutputHash, InputsHardwareInsertAndResampling)
{
    LiveRig rig (6, 2);
    const auto d = drums (rig), b = bass (rig), p = pad (rig);
    rig.engine.device().setInputOpen (true);
    rig.apply ("{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":4,\"arrangementBeats\":4},\"tracks\":["
               "{\"id\":\"ext\",\"clips\":[" + clip ("e1", d, 0, 4) + "],"
               "\"devices\":[{\"instanceId\":\"ext-fx\",\"path\":\"builtin:external\",\"params\":{\"hwOutStart\":0.0645,\"gainTo\":0.4,\"mix\":0.5,\"latency\":0.3}}]},"
               "{\"id\":\"mon\",\"routing\":{\"inputChannel\":\"1/2\",\"monitor\":\"in\"},\"clips\":[" + clip ("m1", b, 0, 4) + "],"
               "\"devices\":[{\"instanceId\":\"mon-eq\",\"path\":\"builtin:eq-three\",\"params\":{\"gainHi\":0.3}}]},"
               "{\"id\":\"rs\",\"routing\":{\"inputType\":\"resampling\",\"monitor\":\"auto\"},\"sends\":[0.5],"
               "\"devices\":[{\"instanceId\":\"rs-filter\",\"path\":\"builtin:auto-filter\",\"params\":{\"cutoff\":0.4}}]},"
               "{\"id\":\"hw\",\"routing\":{\"outputType\":\"extOut\",\"outputChannel\":\"5/6\"},\"clips\":[" + clip ("h1", p, 0, 4) + "]},"
               "{\"id\":\"live\",\"kind\":\"midi\",\"routing\":{\"inputType\":\"midi:\",\"monitor\":\"in\",\"outputType\":\"main\"},"
               "\"devices\":[{\"instanceId\":\"live-synth\",\"path\":\"builtin:drift\"}]},"
               "{\"id\":\"back\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"back-fx\",\"path\":\"builtin:delay\"}]}]}");
    rig.engine.recorder().arm (true, "rs");
    rig.engine.play();
    ASSERT_TRUE (rig.engine.transport().playing());
    rig.run (300, [&] (int b) {
        if (b == 15)
            rig.engine.live().noteOn (57, 0.8f);
        if (b == 60)
            rig.engine.live().noteOff (57);
        if (b == 200)
            rig.engine.recorder().arm (false, "rs");
    });
    expectPinned ("hardware", rig);
}
