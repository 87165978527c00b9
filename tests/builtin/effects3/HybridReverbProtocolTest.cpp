// load_builtin_ir through the real program: generated response files of every shape, files that
// cannot be read, the checks before the load, and the loaded file carried by the device's state
// from one instance to another (and reported when it has gone).

#include "support/AudioFileSupport.h"
#include "support/HostProcess.h"

#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
// Builds a request from name and value pairs. The unique_ptr owns the object while it is filled;
// release then hands it to the var, which keeps it alive by reference counting.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> members)
{
    auto o = std::make_unique<juce::DynamicObject>();
    for (const auto& [k, v] : members)
        o->setProperty (k, v);
    return juce::var (o.release());
}

/** The device's saved state, decoded. */
juce::var stateOf (RunningHost& host, const char* id)
{
    // The state travels as Base64 over JSON text. If the host refuses or the decoding fails, the
    // result is a void var, in which irPath reads as an empty string and so cannot match a file's
    // path.
    auto saved = host.send (object ({ { "cmd", "get_plugin_state" }, { "instanceId", id } }));
    juce::MemoryOutputStream decoded;
    if (! (bool) saved["ok"] || ! juce::Base64::convertFromBase64 (decoded, saved["stateChunk"].toString()))
        return {};
    return juce::JSON::parse (decoded.toString());
}

// Sends both path and reset each time, with reset false unless asked for. The requests that leave
// a field out are therefore written by hand in the next test.
juce::var loadIr (RunningHost& host, const char* id, const juce::String& path, bool reset = false)
{
    return host.send (object ({ { "cmd", "load_builtin_ir" }, { "instanceId", id }, { "path", path }, { "reset", reset } }));
}
} // namespace

TEST (BuiltinProtocol, HybridReverbLoadsImpulseResponseFiles)
{
    TempFolder folder;
    // Writes a sine that dies away with a time constant of 0.3 s, at 300 Hz in the first channel
    // and 100 Hz higher in each further one, so the channels differ.
    auto wav = [&] (const char* name, double rate, int channels, int64_t frames) {
        const auto file = folder.dir.getChildFile (name);
        EXPECT_TRUE (writeWav (file, rate, channels, frames, [rate] (int ch, int64_t i) {
            return (float) std::exp (-(double) i / (0.3 * rate)) * sineAt (300.0 + 100.0 * ch, rate, i, 0.5);
        }));
        return file;
    };
    const juce::File good[] = { wav ("mono.wav", 48000, 1, 24000), wav ("stereo.wav", 48000, 2, 24000), wav ("four.wav", 48000, 4, 12000),
                                wav ("ten-seconds.wav", 48000, 2, 480000), wav ("cd-rate.wav", 44100, 2, 44100) };
    // The name ends in .wav, so the refusal has to come from the contents and not from the
    // extension.
    const auto notAudio = folder.dir.getChildFile ("notes.wav");
    ASSERT_TRUE (notAudio.replaceWithText ("this is not a sound file\n"));
    const auto missing = folder.dir.getChildFile ("missing.wav");

    RunningHost host;
    ASSERT_TRUE (host.start());
    ASSERT_EQ (host.send (object ({ { "cmd", "load_plugin" }, { "path", "builtin:hybrid-reverb" }, { "instanceId", "rev" } }))["ok"], juce::var (true));

    // All files go to the same instance, so each load also has to replace the response of the one
    // before.
    for (const auto& file : good)
    {
        const auto reply = loadIr (host, "rev", file.getFullPathName());
        EXPECT_EQ (reply["ok"], juce::var (true)) << file.getFileName() << ": " << juce::JSON::toString (reply, true);
        EXPECT_FALSE (reply.hasProperty ("error"));
        EXPECT_EQ (stateOf (host, "rev")["irPath"].toString(), file.getFullPathName()) << "the device holds the file it loaded";
    }

    // The device still holds the last good file when these loads fail. The missing irPath
    // afterwards shows that a failed load drops the earlier response instead of keeping it.
    for (const auto& file : { notAudio, missing })
    {
        const auto reply = loadIr (host, "rev", file.getFullPathName());
        EXPECT_EQ (reply["ok"], juce::var (false));
        EXPECT_EQ (reply["error"].toString(), "Failed to load impulse response: " + file.getFullPathName());
        EXPECT_FALSE (stateOf (host, "rev").hasProperty ("irPath")) << "the synthetic response plays instead";
    }

    // A reset wins over a path given with it.
    ASSERT_EQ (loadIr (host, "rev", good[1].getFullPathName())["ok"], juce::var (true));
    // Another file was loaded just above, so the missing irPath proves both that the reset removed
    // that file and that the path sent along was not taken up.
    EXPECT_EQ (loadIr (host, "rev", good[0].getFullPathName(), true)["ok"], juce::var (true));
    EXPECT_FALSE (stateOf (host, "rev").hasProperty ("irPath"));
}

TEST (BuiltinProtocol, LoadBuiltinIrChecksItsRequestAndDevice)
{
    RunningHost host;
    ASSERT_TRUE (host.start());
    ASSERT_EQ (host.send (object ({ { "cmd", "load_plugin" }, { "path", "builtin:delay" }, { "instanceId", "dly" } }))["ok"], juce::var (true));
    // Loaded under the kind's other spelling; the delay above stands in as a device of the wrong
    // kind.
    ASSERT_EQ (host.send (object ({ { "cmd", "load_plugin" }, { "path", "builtin:hybridreverb" }, { "instanceId", "rev" } }))["ok"], juce::var (true));

    struct Case { juce::var request; const char* error; };
    // The path sent to the delay need not exist: the reply names the required device, so that
    // check comes before any reading of the file. A null error marks the request that must
    // succeed, a reset on a device with no file loaded.
    const Case cases[] = {
        { object ({ { "cmd", "load_builtin_ir" }, { "path", "/tmp/x.wav" } }), "load_builtin_ir requires instanceId" },
        { object ({ { "cmd", "load_builtin_ir" }, { "instanceId", "rev" } }), "load_builtin_ir requires path or reset:true" },
        { object ({ { "cmd", "load_builtin_ir" }, { "instanceId", "nobody" }, { "reset", true } }), "No plugin loaded" },
        { object ({ { "cmd", "load_builtin_ir" }, { "instanceId", "dly" }, { "path", "/tmp/x.wav" } }), "load_builtin_ir requires hybrid-reverb" },
        { object ({ { "cmd", "load_builtin_ir" }, { "instanceId", "dly" }, { "reset", true } }), "reset_builtin_ir requires hybrid-reverb" },
        { object ({ { "cmd", "load_builtin_ir" }, { "instanceId", "rev" }, { "reset", true } }), nullptr },
    };
    for (const auto& c : cases)
    {
        const auto reply = host.send (c.request);
        EXPECT_EQ (reply["ok"], juce::var (c.error == nullptr)) << juce::JSON::toString (c.request, true);
        if (c.error != nullptr)
            EXPECT_EQ (reply["error"].toString(), c.error);
    }
}

TEST (BuiltinProtocol, HybridReverbStateReloadsItsFileAndReportsAMissingOne)
{
    TempFolder folder;
    const auto file = folder.dir.getChildFile ("hall.wav");
    ASSERT_TRUE (writeWav (file, 48000, 2, 9600, [] (int ch, int64_t i) { return (float) std::exp (-0.0005 * (double) i) * (ch == 0 ? 0.5f : -0.5f); }));

    RunningHost host;
    ASSERT_TRUE (host.start());
    // Instance a is the source of the state, b takes it while the file exists, and c takes it
    // after the file is deleted.
    for (const char* id : { "a", "b", "c" })
        ASSERT_EQ (host.send (object ({ { "cmd", "load_plugin" }, { "path", "builtin:hybrid-reverb" }, { "instanceId", id } }))["ok"], juce::var (true));
    ASSERT_EQ (loadIr (host, "a", file.getFullPathName())["ok"], juce::var (true));
    ASSERT_EQ (host.send (object ({ { "cmd", "set_param" }, { "instanceId", "a" }, { "id", "decay" }, { "value", 0.8 } }))["ok"], juce::var (true));
    // The chunk is saved once and given to both b and c. It carries the path of the response and
    // not its samples, which is why deleting the file makes the difference between the two.
    const auto saved = host.send (object ({ { "cmd", "get_plugin_state" }, { "instanceId", "a" } }));
    ASSERT_EQ (saved["ok"], juce::var (true));

    ASSERT_EQ (host.send (object ({ { "cmd", "set_plugin_state" }, { "instanceId", "b" }, { "stateChunk", saved["stateChunk"] } }))["ok"], juce::var (true));
    EXPECT_EQ (stateOf (host, "b")["irPath"].toString(), file.getFullPathName());
    EXPECT_NEAR ((double) stateOf (host, "b")["params"]["decay"], 0.8, 1e-6);

    // Restored once the file is gone: the parameters still arrive, the failure is the reply.
    ASSERT_TRUE (file.deleteFile());
    // An ok of false does not mean that nothing happened here: the parameters in the chunk have
    // been applied by the time the reply reports the file.
    const auto reply = host.send (object ({ { "cmd", "set_plugin_state" }, { "instanceId", "c" }, { "stateChunk", saved["stateChunk"] } }));
    EXPECT_EQ (reply["ok"], juce::var (false));
    EXPECT_EQ (reply["error"].toString(), "Failed to load impulse response: " + file.getFullPathName());
    const auto restored = stateOf (host, "c");
    EXPECT_FALSE (restored.hasProperty ("irPath"));
    EXPECT_NEAR ((double) restored["params"]["decay"], 0.8, 1e-6);
}
