// MIDI clips and the primary sequence played through the engine's own audio callback into the test instrument
// (OrvSynth), read back from the messages it logged and the samples it logged them at: note order, loops, ratchets,
// probability with its seed, MPE member channels, set_midi_sequence and clear_midi_sequence.
#include "hosting/PluginBridge.h"
#include "support/RealtimeCounter.h"
#include "CallbackRig.h"

#include <atomic>
#include <sstream>
#include <thread>

using namespace orvantix::test;

namespace
{
constexpr int samplesPerBeat = 24000; // 120 BPM at 48 kHz

struct Logged
{
    juce::String bytes;
    juce::int64 at = 0;   // sample position
};

std::ostream& operator<< (std::ostream& os, const Logged& e) { return os << e.bytes << " @" << e.at; }

bool isNote (const Logged& e) { return e.bytes.startsWith ("8") || e.bytes.startsWith ("9"); }

// What the instance's plug-in received and where, in the samples it has processed; the all-notes-off of the live
// controls is left out.
std::vector<Logged> received (HostEngine& engine, const juce::String& id)
{
    std::vector<Logged> out;
    auto* bridge = engine.slots().findPlugin (id);
    EXPECT_NE (bridge, nullptr) << id;
    if (bridge == nullptr)
        return out;
    juce::String chunk;
    EXPECT_EQ (bridge->getStateChunkBase64 (chunk), "");
    const auto text = pluginTextOfChunk (chunk);
    const auto messages = juce::StringArray::fromTokens (testPluginStateField (text, "midi"), ",", "");
    const auto positions = juce::StringArray::fromTokens (testPluginStateField (text, "midiAt"), ",", "");
    EXPECT_EQ (messages.size(), positions.size());
    for (int i = 0; i < messages.size() && i < positions.size(); ++i)
        if (messages[i] != "b0 7b 00")
            out.push_back ({ messages[i], positions[i].getLargeIntValue() });
    return out;
}

// The same positions counted from the first message's.
std::vector<Logged> fromFirst (std::vector<Logged> log)
{
    const auto base = log.empty() ? 0 : log.front().at;
    for (auto& e : log)
        e.at -= base;
    return log;
}

// Notes must arrive in order within a sample of where they are expected (the transport's position is a running sum of
// block lengths in beats); a VST3 plug-in takes controllers, pressure and bend as parameter changes, which keep their
// order among themselves but not their position, so those are compared by their bytes.
void expectHeard (const std::vector<Logged>& actual, const std::vector<Logged>& expected, const char* name)
{
    std::vector<Logged> notes, others, expectedNotes, expectedOthers;
    for (const auto& e : actual)
        (isNote (e) ? notes : others).push_back (e);
    for (const auto& e : expected)
        (isNote (e) ? expectedNotes : expectedOthers).push_back (e);
    std::ostringstream all;
    for (const auto& e : actual)
        all << e << ", ";
    ASSERT_EQ (notes.size(), expectedNotes.size()) << name << ": " << all.str();
    for (size_t i = 0; i < notes.size(); ++i)
    {
        EXPECT_EQ (notes[i].bytes, expectedNotes[i].bytes) << name << ", note message " << i << ": " << all.str();
        EXPECT_LE (std::abs (notes[i].at - expectedNotes[i].at), 1) << name << ", note message " << i << ": " << all.str();
    }
    ASSERT_EQ (others.size(), expectedOthers.size()) << name << ": " << all.str();
    for (size_t i = 0; i < others.size(); ++i)
        EXPECT_EQ (others[i].bytes, expectedOthers[i].bytes) << name << ", message " << i << ": " << all.str();
}

juce::String synthPath() { return juce::JSON::toString (testPlugin ("OrvSynth").getFullPathName()); }

juce::String midiTrackSession (const juce::String& clip, double arrangementBeats = 16.0, const juce::String& device = synthPath())
{
    return "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":false,\"arrangementBeats\":" + juce::String (arrangementBeats)
         + "},\"tracks\":[{\"id\":\"m\",\"kind\":\"midi\",\"devices\":[{\"instanceId\":\"syn\",\"path\":" + device
         + "}],\"midiClips\":[" + clip + "]}]}";
}

void playBeats (CallbackRig& rig, double beats)
{
    rig.engine.play();
    const int blocks = (int) std::ceil (beats * samplesPerBeat / block);
    for (int i = 0; i < blocks; ++i)
        rig.engine.audioDeviceIOCallbackWithContext (nullptr, 0, rig.pointers, 2, block, {});
}

Logged on (int channel, int pitch, double beat) { return { juce::String::toHexString (0x90 + channel - 1) + " " + juce::String::toHexString (pitch).paddedLeft ('0', 2) + " 66", (juce::int64) std::llround (beat * samplesPerBeat) }; }
Logged off (int channel, int pitch, double beat) { return { juce::String::toHexString (0x80 + channel - 1) + " " + juce::String::toHexString (pitch).paddedLeft ('0', 2) + " 00", (juce::int64) std::llround (beat * samplesPerBeat) }; }
Logged centre (int channel, double beat) { return { juce::String::toHexString (0xe0 + channel - 1) + " 00 40", (juce::int64) std::llround (beat * samplesPerBeat) }; }
} // namespace

// Each clip gives the instrument its notes at the samples the beats say (positions after the first message): a
// note list out of time order, a looped clip whose notes of one pitch follow each other (none may be lost), a
// ratchet, probability decided by the notes' keys, and MPE member channels.
TEST (SessionMidi, MidiClipsReachTheInstrumentAtTheRightSamples)
{
    struct Case
    {
        const char* name;
        juce::String clip;
        std::vector<Logged> expected;
    };
    // Probability keys of pitch 60 at clip beat 1.5 in repeats 0..3 hash (FNV-1a) to 4503, 9480, 1837 and 8422 mod
    // 10000: a probability of 0.19 keeps repeat 2 alone, 0.9 keeps repeats 0, 2 and 3, 0.18 keeps none.
    const juce::String probabilityLoop = R"({"id":"c","startBeat":0,"lengthBeats":8,"loop":{"startBeat":0,"endBeat":2,"on":true},"notes":[{"pitch":60,"startBeat":1.5,"lengthBeats":0.5,"probability":)";
    const Case cases[] = {
        { "notes out of time order, a note-off ahead of the note-on on the same sample",
          R"({"id":"c","startBeat":0,"lengthBeats":8,"notes":[{"pitch":62,"startBeat":1,"lengthBeats":0.25},{"pitch":60,"startBeat":0.5,"lengthBeats":0.5}]})",
          { on (1, 60, 0), off (1, 60, 0.5), on (1, 62, 0.5), off (1, 62, 0.75) } },
        { "a looped clip with two notes of one pitch back to back",
          R"({"id":"c","startBeat":0,"lengthBeats":4,"loop":{"startBeat":0,"endBeat":2,"on":true},"notes":[{"pitch":60,"startBeat":0,"lengthBeats":1},{"pitch":60,"startBeat":1,"lengthBeats":1}]})",
          { on (1, 60, 0), off (1, 60, 1), on (1, 60, 1), off (1, 60, 2), on (1, 60, 2), off (1, 60, 3), on (1, 60, 3), off (1, 60, 4) } },
        { "a ratchet of 3 on a note of 1.5 beats",
          R"({"id":"c","startBeat":0,"lengthBeats":8,"notes":[{"pitch":60,"startBeat":0,"lengthBeats":1.5,"ratchet":3}]})",
          { on (1, 60, 0), off (1, 60, 0.5), on (1, 60, 0.5), off (1, 60, 1), on (1, 60, 1), off (1, 60, 1.5) } },
        { "probability 0.19: repeat 2 alone", probabilityLoop + "0.19}]}",
          { on (1, 60, 0), off (1, 60, 0.5) } },
        { "probability 0.9: repeats 0, 2 and 3", probabilityLoop + "0.9}]}",
          { on (1, 60, 0), off (1, 60, 0.5), on (1, 60, 4), off (1, 60, 4.5), on (1, 60, 6), off (1, 60, 6.5) } },
        { "probability 0.18: no repeat", probabilityLoop + "0.18}]}", {} },
        { "MPE: overlapping notes on channels 2, 3, 4; a later note takes the freed channel 2",
          R"({"id":"c","startBeat":0,"lengthBeats":8,"notes":[{"pitch":60,"startBeat":0,"lengthBeats":2,"slide":0.5},{"pitch":64,"startBeat":0.5,"lengthBeats":2},)"
          R"({"pitch":67,"startBeat":1,"lengthBeats":2},{"pitch":72,"startBeat":2.5,"lengthBeats":0.25}]})",
          { { "b1 4a 40", 0 }, on (2, 60, 0), on (3, 64, 0.5), on (4, 67, 1), off (2, 60, 2), centre (2, 2), off (3, 64, 2.5), centre (3, 2.5),
            on (2, 72, 2.5), off (2, 72, 2.75), centre (2, 2.75), off (4, 67, 3), centre (4, 3) } },
    };
    for (const auto& c : cases)
    {
        CallbackRig rig;
        ASSERT_EQ (rig.apply (midiTrackSession (c.clip)), "") << c.name;
        playBeats (rig, 9.0);
        expectHeard (fromFirst (received (rig.engine, "syn")), c.expected, c.name);
    }
}

// A session's insert track without a chain of its own plays its notes into the primary plug-in; set_midi_sequence
// replaces them (notes of one pitch given out of time order both sound), and clear_midi_sequence releases the note
// still sounding at the next block.
TEST (SessionMidi, ThePrimarySequenceDrivesThePrimaryPlugIn)
{
    CallbackRig rig;
    ASSERT_EQ (rig.engine.slots().loadPlugin (testPlugin ("OrvSynth"), {}), "");
    ASSERT_EQ (rig.apply (R"({"version":2,"insertTrackId":"ins","transport":{"bpm":120,"looping":false,"arrangementBeats":16},)"
                          R"("tracks":[{"id":"ins","kind":"midi","midiClips":[{"id":"c","startBeat":0,"lengthBeats":4,)"
                          R"("notes":[{"pitch":60,"startBeat":0.5,"lengthBeats":1}]}]}]})"), "");
    // The primary plug-in processes every block from the first, which plays from beat 0.
    playBeats (rig, 2.0);
    const std::vector<Logged> fromSession { on (1, 60, 0.5), off (1, 60, 1.5) };
    expectHeard (received (rig.engine, ""), fromSession, "the insert track's notes");
    const auto restart = (juce::int64) std::ceil (2.0 * samplesPerBeat / block) * block;

    rig.engine.stop();
    rig.engine.seekBeats (0.0);
    rig.engine.setMidiSequence (juce::JSON::parse (R"({"loopBeats":4,"notes":[{"pitch":64,"startBeat":1,"lengthBeats":1},)"
                                                   R"({"pitch":64,"startBeat":0,"lengthBeats":1,"velocity":0},{"pitch":65,"startBeat":4,"lengthBeats":1},)"
                                                   R"({"pitch":66,"startBeat":3,"lengthBeats":8}]})"));
    playBeats (rig, 3.5);
    rig.engine.clearMidiSequence();
    rig.runBlock();
    std::vector<Logged> fromRequest;
    for (const auto& e : received (rig.engine, ""))
        if (e.at >= restart)
            fromRequest.push_back ({ e.bytes, e.at - restart });
    // Velocity 0 plays as 1, the default 0.8 as 102; the note at the loop length 4 is dropped; the cleared sequence's
    // held note ends at the first sample of the next block.
    const auto cleared = (juce::int64) std::ceil (3.5 * samplesPerBeat / block) * block;
    const std::vector<Logged> expected { { "90 40 01", 0 }, off (1, 64, 1), on (1, 64, 1), off (1, 64, 2), on (1, 66, 3),
                                         { "80 42 00", cleared } };
    expectHeard (fromRequest, expected, "set_midi_sequence, then clear_midi_sequence");
}

// While MIDI clips play into the instrument, the sequences are replaced by set_midi_sequence and a new session, and
// notes are released, the callback neither allocates nor takes a lock.
TEST (SessionMidi, TheCallbackNeitherAllocatesNorLocksWhileSequencesPlayAndChange)
{
    // Built-in instruments: a hosted VST3 plug-in's MIDI path locks inside the framework's hosting code.
    CallbackRig rig;
    ASSERT_EQ (rig.engine.slots().loadBuiltin ("operator", {}), "");
    const auto doc = midiTrackSession (R"({"id":"c","startBeat":0,"lengthBeats":4,"loop":{"startBeat":0,"endBeat":1,"on":true},)"
                                       R"("notes":[{"pitch":60,"startBeat":0,"lengthBeats":0.25,"ratchet":4,"slide":0.3},{"pitch":64,"startBeat":0.5,"lengthBeats":0.5}]})",
                                       16.0, "\"builtin:analog\"");
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.setMidiSequence (juce::JSON::parse (R"({"notes":[{"pitch":70,"startBeat":0,"lengthBeats":0.5},{"pitch":71,"startBeat":0.25,"lengthBeats":0.5}]})"));
    rig.engine.play();
    rig.runCounted (60);
    rig.engine.setMidiSequence (juce::JSON::parse (R"({"notes":[{"pitch":72,"startBeat":0,"lengthBeats":2}]})"));
    rig.runCounted (30);
    ASSERT_EQ (rig.apply (doc), "");
    rig.runCounted (30);
    rig.engine.clearMidiSequence();
    rig.runCounted (30);
    rig.expectNoAllocationOrLock();
    EXPECT_GT (rig.engine.meters().telemetry().masterLevels().peakL, 0.0f);
}

// The callback on a thread of its own while the message thread publishes primary sequences and sessions with MIDI
// clips: the threaded part that ThreadSanitizer checks.
TEST (SessionMidiThreads, SequencesArePublishedBesideTheCallback)
{
    CallbackRig rig;
    const auto doc = midiTrackSession (R"({"id":"c","startBeat":0,"lengthBeats":4,"loop":{"startBeat":0,"endBeat":1,"on":true},"notes":[{"pitch":60,"startBeat":0,"lengthBeats":0.5}]})");
    ASSERT_EQ (rig.apply (doc), "");
    rig.engine.play();
    DeviceThread device (rig);
    for (int i = 0; i < 6; ++i)
    {
        rig.engine.setMidiSequence (juce::JSON::parse ("{\"notes\":[{\"pitch\":" + juce::String (60 + i) + ",\"startBeat\":0,\"lengthBeats\":1}]}"));
        EXPECT_EQ (rig.apply (doc), "");
        rig.engine.clearMidiSequence();
        DeferredDeleteQueue::instance().flushAll();
        EXPECT_TRUE (device.advances());
    }
}
