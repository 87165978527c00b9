// Live input of the real orvantix-host read back where it lands: the MIDI the test plug-in receives, the parameters
// it holds, the meters and the scope of the master, and the CPU load. Every expectation comes from the command's
// documented rule (clamps, roundings, the MIDI bytes on channel 1) or from a closed form of the sound.

#include "PluginHostFixture.h"

#include <cmath>

using namespace orvantix::test;

namespace
{
class LiveInput : public PluginHost
{
protected:
    juce::var lite (bool scope = false)
    {
        const auto reply = send (scope ? R"({"cmd":"status_lite","scope":true})" : R"({"cmd":"status_lite"})");
        EXPECT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply);
        return reply;
    }

    // Waits until status_lite's `key` is within `tolerance` of `want`; returns the last value read.
    double waitForLite (const char* key, double want, double tolerance)
    {
        double last = 0.0;
        waitUntil ([&] {
            last = (double) lite()[key];
            return std::abs (last - want) <= tolerance;
        });
        return last;
    }

    // The MIDI log of the test plug-in of that instance: how many messages it has received, and the last ones.
    struct MidiLog
    {
        juce::int64 count = -1;
        juce::StringArray messages;
    };
    MidiLog midiLog (const juce::String& instanceId)
    {
        const auto reply = sendVar (cmd ("get_plugin_state", { { "instanceId", instanceId } }));
        const auto text = pluginTextOfChunk (reply["stateChunk"].toString());
        MidiLog log;
        if (text.isNotEmpty())
        {
            log.count = testPluginStateField (text, "midiCount").getLargeIntValue();
            log.messages = juce::StringArray::fromTokens (testPluginStateField (text, "midi"), ",", "");
        }
        return log;
    }

    void load (const juce::String& path, const juce::String& instanceId)
    {
        const auto reply = sendVar (cmd ("load_plugin", { { "path", path }, { "instanceId", instanceId } }));
        ASSERT_EQ (reply["ok"], juce::var (true)) << juce::JSON::toString (reply);
    }
};

// The largest value of 0.72 sin t + 0.22 sin 2t + 0.08 sin 3t, the waveform of a monitor voice.
double monitorWaveformPeak()
{
    double peak = 0.0;
    for (int i = 0; i < 100000; ++i)
    {
        const double t = 2.0 * M_PI * i / 100000.0;
        peak = std::max (peak, 0.72 * std::sin (t) + 0.22 * std::sin (2 * t) + 0.08 * std::sin (3 * t));
    }
    return peak;
}

// For samples of a sine taken at equal steps of angle w, x[m - 1] + x[m + 1] = 2 cos (w) x[m]: the cosine of the
// step, fitted over the whole scope.
double scopeStepCosine (const juce::var& scope)
{
    const auto* s = scope.getArray();
    if (s == nullptr || s->size() < 3)
        return 2.0;
    double cross = 0.0, square = 0.0;
    for (int m = 1; m + 1 < s->size(); ++m)
    {
        const double x = (double) (*s)[m];
        cross += x * ((double) (*s)[m - 1] + (double) (*s)[m + 1]);
        square += x * x;
    }
    return square > 0.0 ? cross / (2.0 * square) : 2.0;
}
} // namespace

TEST_F (LiveInput, NotesControllersAndProgramsReachThePrimaryPlugInAsMidiOnChannelOne)
{
    startHost();
    load (pathOf ("OrvGain"), "fx");

    struct Case { const char* request; const char* message; };
    const Case cases[] = {
        { R"({"cmd":"note_on","note":60,"velocity":0.5})", "90 3c 40" },  // 63.5 rounds away from zero
        { R"({"cmd":"note_on","note":200})", "90 7f 66" },                // default velocity 0.8: 101.6 gives 102
        { R"({"cmd":"note_on","note":61,"velocity":0})", "90 3d 01" },    // the lowest velocity is 1
        { R"({"cmd":"note_on","note":62,"velocity":null})", "90 3e 01" },
        { R"({"cmd":"note_off","note":200})", "80 7f 00" },
        { R"({"cmd":"note_off","note":-3})", "80 00 00" },
        { R"({"cmd":"all_notes_off"})", "b0 7b 00" },
        { R"({"cmd":"midi_cc","cc":74,"velocity":0.5})", "b0 4a 40" },    // 0.5 x 127 = 63.5 gives 64
        { R"({"cmd":"midi_cc","cc":74,"velocity":1})", "b0 4a 7f" },
        { R"({"cmd":"midi_cc","cc":74,"value":12.5})", "b0 4a 0d" },
        { R"({"cmd":"midi_cc","cc":7,"value":300})", "b0 07 7f" },
        { R"({"cmd":"midi_cc","note":10,"cc":11,"value":5})", "b0 0a 05" }, // "note" names the controller first
        { R"({"cmd":"midi_cc","cc":74})", "b0 4a 00" },
        { R"({"cmd":"program_change","program":9})", "c0 09" },
        { R"({"cmd":"program_change","note":3,"program":9})", "c0 03" },
        { R"({"cmd":"program_change","program":300})", "c0 7f" },
        { R"({"cmd":"stop"})", "b0 7b 00" },                               // stopping releases what sounds
    };
    for (const auto& c : cases)
    {
        const auto before = midiLog ("fx").count;
        ASSERT_GE (before, 0);
        ASSERT_EQ (send (c.request)["ok"], juce::var (true)) << c.request;
        MidiLog after;
        EXPECT_TRUE (waitUntil ([&] { return (after = midiLog ("fx")).count > before; })) << c.request;
        EXPECT_EQ (after.count, before + 1) << c.request;
        EXPECT_EQ (after.messages[after.messages.size() - 1], juce::String (c.message)) << c.request;
    }
}

TEST_F (LiveInput, QueuedParameterChangesReachTheDevice)
{
    startHost();
    load (pathOf ("OrvGain"), "fx");

    struct Case { const char* request; const char* parameter; double value; };
    const Case cases[] = {
        { R"({"cmd":"queue_param","id":"gain","value":0.25})", "Gain", 0.25 },
        { R"({"cmd":"queue_param","id":"gain","value":1.7})", "Gain", 1.0 },    // clamped to 0..1
        { R"({"cmd":"queue_param","id":"gain","value":-1})", "Gain", 0.0 },
        { R"({"cmd":"queue_param","id":"gain","value":0.75,"sampleOffset":100})", "Gain", 0.75 },
        { R"({"cmd":"queue_param","id":"mode","value":1})", "Mode", 1.0 },
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ (send (c.request)["ok"], juce::var (true)) << c.request;
        double value = -1.0;
        waitUntil ([&] { return std::abs ((value = (double) param ("fx", c.parameter)["value"]) - c.value) < 1e-6; });
        EXPECT_NEAR (value, c.value, 1e-6) << c.request;
    }
    EXPECT_EQ (param ("fx", "Mode")["text"].toString(), "D");
}

TEST_F (LiveInput, BypassMuteWetAndMasterGainActOnTheInsertInTheCallback)
{
    startHost();
    load (pathOf ("OrvSynth"), "editor");
    ASSERT_EQ (send (R"({"cmd":"note_on","note":69,"velocity":1})")["ok"], juce::var (true));

    // The synth plays a sine of amplitude 0.25 while the note is held; the master gain starts at 0.85.
    const double sounding = 0.25 * 0.85;
    struct Step { const char* request; double meter; };
    const Step steps[] = {
        { R"({"cmd":"ping"})", sounding },
        { R"({"cmd":"set_bypass","bypass":true})", 0.0 },
        { R"({"cmd":"set_bypass","bypass":false})", sounding },
        { R"({"cmd":"set_dry_monitor","enabled":false,"muteWet":true})", 0.0 },
        { R"({"cmd":"set_dry_monitor","enabled":false})", sounding },
        { R"({"cmd":"set_gain","gain":0.5})", 0.25 * 0.5 },
        { R"({"cmd":"set_gain","gain":4})", 0.25 * 1.5 },
    };
    for (const auto& step : steps)
    {
        ASSERT_EQ (send (step.request)["ok"], juce::var (true)) << step.request;
        for (const char* key : { "meterL", "meterR" })
            EXPECT_NEAR (waitForLite (key, step.meter, step.meter * 0.01 + 1e-9), step.meter, step.meter * 0.01 + 1e-9)
                << step.request << " " << key;
    }
}

TEST_F (LiveInput, DryMonitorVoicesSoundAtTheirClampedGain)
{
    startHost();
    load (pathOf ("OrvGain"), "fx"); // processes the silent master, so that blocks run
    ASSERT_EQ (send (R"({"cmd":"set_dry_monitor","enabled":true,"gain":5})")["ok"], juce::var (true));
    ASSERT_EQ (send (R"({"cmd":"note_on","note":69,"velocity":1})")["ok"], juce::var (true));

    // A held voice at full velocity peaks at the waveform's peak x monitor gain x 0.22, times the master gain 0.85.
    const double voicePeak = monitorWaveformPeak() * 0.22 * 0.85;
    struct Step { const char* request; double gain; };
    const Step steps[] = {
        { R"({"cmd":"ping"})", 1.5 },  // 5 clamped to 1.5
        { R"({"cmd":"set_dry_monitor","enabled":true,"gain":0.5})", 0.5 },
        { R"({"cmd":"set_dry_monitor","enabled":true})", 0.4 },
        { R"({"cmd":"set_dry_monitor","enabled":true,"gain":-2})", 0.0 },
    };
    for (const auto& step : steps)
    {
        ASSERT_EQ (send (step.request)["ok"], juce::var (true)) << step.request;
        const double want = voicePeak * step.gain;
        EXPECT_NEAR (waitForLite ("meterL", want, want * 0.015 + 1e-9), want, want * 0.015 + 1e-9) << step.request;
        EXPECT_NEAR ((double) fullStatus()["dryMonitorGain"], step.gain, 1e-6) << step.request;
    }
}

TEST_F (LiveInput, TestToneLevelAndFrequencyAreClamped)
{
    startHost();
    const auto first = lite();
    const double rate = first["sampleRate"];
    const int block = first["blockSize"];
    ASSERT_GT (rate, 0.0);
    ASSERT_EQ (block % 8, 0) << "the scope keeps every (block / 8)th sample";

    // Levels from the block peak of a tone fast enough to reach its crest in every block.
    struct Level { const char* request; double decibels; };
    const Level levels[] = {
        { R"({"cmd":"set_test_tone","enabled":true})", -36.0 },
        { R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-80,"frequencyHz":1000})", -60.0 },
        { R"({"cmd":"set_test_tone","enabled":true,"volumeDb":12,"frequencyHz":1000})", 0.0 },
        { R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-6,"frequencyHz":1000})", -6.0 },
    };
    for (const auto& l : levels)
    {
        ASSERT_EQ (send (l.request)["ok"], juce::var (true)) << l.request;
        const double want = std::pow (10.0, l.decibels / 20.0) * 0.85;
        EXPECT_NEAR (waitForLite ("meterL", want, want * 0.01), want, want * 0.01) << l.request;
    }

    // Frequencies from the scope, which samples the master every block / 8 samples.
    struct Frequency { const char* request; double hertz; };
    const Frequency frequencies[] = {
        { R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-6,"frequencyHz":5})", 20.0 },
        { R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-6,"frequencyHz":30000})", 20000.0 },
        { R"({"cmd":"set_test_tone","enabled":true,"volumeDb":-6})", 440.0 },
    };
    for (const auto& f : frequencies)
    {
        ASSERT_EQ (send (f.request)["ok"], juce::var (true)) << f.request;
        const double want = std::cos (2.0 * M_PI * f.hertz * (block / 8) / rate);
        double got = 2.0;
        waitUntil ([&] { return std::abs ((got = scopeStepCosine (lite (true)["scopeSamples"])) - want) < 1e-3; });
        EXPECT_NEAR (got, want, 1e-3) << f.request;
    }
}

TEST_F (LiveInput, TheCpuSimulatorLoadsEveryBlock)
{
    startHost();
    // The simulator spins for its share of each block, so the measured load climbs to at least that share.
    struct Case { const char* request; double atLeast; };
    const Case cases[] = {
        { R"({"cmd":"set_cpu_simulator","percent":50})", 49.0 },
        { R"({"cmd":"set_cpu_simulator","value":150})", 99.0 },  // 100 at most
    };
    for (const auto& c : cases)
    {
        ASSERT_EQ (send (c.request)["ok"], juce::var (true)) << c.request;
        double load = 0.0;
        waitUntil ([&] { return (load = (double) lite()["cpuPercent"]) >= c.atLeast; });
        EXPECT_GE (load, c.atLeast) << c.request;
    }
    EXPECT_EQ (send (R"({"cmd":"set_cpu_simulator","percent":0})")["ok"], juce::var (true));
}

TEST_F (LiveInput, LoadBuiltinIrNamesWhatItNeeds)
{
    startHost();
    load ("builtin:utility", "u");
    struct Case { const char* request; const char* error; };
    const Case cases[] = {
        { R"({"cmd":"load_builtin_ir","path":"/x/ir.wav"})", "load_builtin_ir requires instanceId" },
        { R"({"cmd":"load_builtin_ir","instanceId":"u"})", "load_builtin_ir requires path or reset:true" },
        { R"({"cmd":"load_builtin_ir","instanceId":"nobody","path":"/x/ir.wav"})", "No plugin loaded" },
        { R"({"cmd":"load_builtin_ir","instanceId":"u","path":"/x/ir.wav"})", "load_builtin_ir requires hybrid-reverb" },
        { R"({"cmd":"load_builtin_ir","instanceId":"u","reset":true,"path":"/x/ir.wav"})", "reset_builtin_ir requires hybrid-reverb" },
    };
    for (const auto& c : cases)
    {
        const auto reply = send (c.request);
        EXPECT_EQ (reply["ok"], juce::var (false)) << c.request;
        EXPECT_EQ (reply["error"].toString(), juce::String (c.error)) << c.request;
    }
}

// The note target may be any loaded instance: live notes reach it in the track chain that holds it, and no longer
// reach the master insert; an unknown instance is refused.
TEST_F (LiveInput, LiveNotesReachTheNoteTargetInItsTrackChain)
{
    startHost();
    load (pathOf ("OrvGain"), "editor");
    load (pathOf ("OrvSynth"), "synth");
    const auto refused = send (R"({"cmd":"set_note_target","instanceId":"nobody","requestId":1})");
    EXPECT_EQ (juce::JSON::toString (refused, true), R"x({"ok": false, "error": "set_note_target: unknown instance \"nobody\"", "requestId": 1})x");
    EXPECT_EQ (fullStatus()["noteTarget"].toString(), "editor");

    // A MIDI track that holds the synth, at gain 1 and centre pan, through a master at gain 1, hard left.
    const auto session = "{\"cmd\":\"set_session\",\"session\":{\"version\":2,\"master\":{\"mixer\":{\"gain\":1,\"pan\":0}},"
                         "\"tracks\":[{\"id\":\"keys\",\"kind\":\"midi\",\"mixer\":{\"gain\":1,\"pan\":0.5},"
                         "\"devices\":[{\"instanceId\":\"synth\",\"path\":" + juce::JSON::toString (pathOf ("OrvSynth")) + "}]}]}}";
    const auto applied = send (session.toRawUTF8());
    ASSERT_EQ (applied["ok"], juce::var (true)) << juce::JSON::toString (applied).toStdString();
    EXPECT_EQ (send (R"({"cmd":"set_note_target","instanceId":"synth"})")["ok"], juce::var (true));
    EXPECT_EQ (fullStatus()["noteTarget"].toString(), "synth");

    const auto editorBefore = midiLog ("editor").count;
    ASSERT_EQ (send (R"({"cmd":"note_on","note":69,"velocity":1})")["ok"], juce::var (true));
    EXPECT_TRUE (waitUntil ([&] { return midiLog ("synth").count > 0; }));
    // The synth's 0.25 sine through the track fader (0.85 cos(pi/4)), the master fader (0.85) and the engine gain
    // (0.85); the master insert runs after the master and passes its half gain on.
    const double want = 0.25 * 0.85 * std::cos (juce::MathConstants<double>::pi / 4.0) * 0.85 * 0.85 * 0.5;
    EXPECT_NEAR (waitForLite ("meterL", want, want * 0.02), want, want * 0.02);
    EXPECT_EQ (midiLog ("editor").count, editorBefore);
}

TEST_F (LiveInput, BadFloatsOfTheMasterInsertAreContainedUnderEveryPolicyAndReported)
{
    startHost();
    // FP Inject as the master insert overwrites every sample it is given with the value of its mode.
    load ("builtin:fp-inject", "editor");

    // Modes by their index (0 is also the normalised 0; 1 would be read as the normalised 1, so it is left out).
    struct Case { double mode; const char* policy; const char* kind; };
    const Case cases[] = {
        { 0, "sanitize", "quiet_nan" }, { 2, "silence", "+inf" },  { 3, "bypass", "-inf" },
        { 4, "sanitize", "+huge" },     { 5, "silence", "-huge" }, { 6, "sanitize", "subnormal" },
    };
    for (const auto& c : cases)
    {
        const auto policy = sendVar (cmd ("set_fp_policy", { { "policy", c.policy } }));
        ASSERT_EQ (policy["ok"], juce::var (true)) << c.policy;
        EXPECT_EQ (policy["fpPolicy"].toString(), juce::String (c.policy));
        const auto before = (juce::int64) fullStatus()["fpContainmentEvents"];
        ASSERT_EQ (sendVar (cmd ("set_param", { { "instanceId", "editor" }, { "id", "mode" }, { "value", c.mode } }))["ok"],
                   juce::var (true)) << c.kind;

        // Each contained block is counted, with its first bad sample: channel 0, sample 0 of the insert "editor".
        juce::var status;
        EXPECT_TRUE (waitUntil ([&] {
            status = fullStatus();
            return status["fpLastKind"].toString() == c.kind && (juce::int64) status["fpContainmentEvents"] > before;
        })) << c.kind << " " << juce::JSON::toString (status);
        EXPECT_EQ (status["fpPolicy"].toString(), juce::String (c.policy));
        EXPECT_EQ (status["fpLastInstance"].toString(), "editor");
        EXPECT_EQ ((int) status["fpLastChannel"], 0);
        EXPECT_EQ ((int) status["fpLastSample"], 0);

        // Nothing of it reaches the output.
        const auto meters = lite (true);
        for (const char* key : { "meterL", "meterR", "truePeakL", "truePeakR" })
            EXPECT_EQ ((double) meters[key], 0.0) << c.kind << " " << key;
        for (const auto& sample : *meters["scopeSamples"].getArray())
            EXPECT_EQ ((double) sample, 0.0) << c.kind;
    }
}
