// The MIDI-effect kit (the block output, the pending-note queue) and what every
// MIDI effect shares: its kinds, its choice texts, and no note left hanging under random input.

#include "MidiFxTestSupport.h"
#include "builtin/midi_effects/BuiltinArpeggiatorProcessor.h"
#include "builtin/midi_effects/BuiltinChordProcessor.h"
#include "builtin/midi_effects/BuiltinEnvelopeMidiProcessor.h"
#include "builtin/midi_effects/BuiltinMidiOut.h"
#include "builtin/midi_effects/BuiltinMpeControlProcessor.h"
#include "builtin/midi_effects/BuiltinNoteEchoProcessor.h"
#include "builtin/midi_effects/BuiltinNoteLengthProcessor.h"
#include "builtin/midi_effects/BuiltinPendingNotes.h"
#include "builtin/midi_effects/BuiltinPitchProcessor.h"
#include "builtin/midi_effects/BuiltinRandomProcessor.h"
#include "builtin/midi_effects/BuiltinScaleProcessor.h"
#include "builtin/midi_effects/BuiltinVelocityProcessor.h"
#include "support/RealtimeCounter.h"

#include <map>

using namespace midifxtest;

// Each event takes nine bytes in the buffer, so three quarters of 256, 192 bytes, hold 21 note-ons
// (189 bytes) and a 22nd would need 198. The space kept back then takes 7 note-offs, up to 252
// bytes, and refuses the eighth.
TEST (BuiltinMidiOut, KeepsNoteOffsWhenTheReserveRunsShortAndCommitsWithoutAllocating)
{
    BuiltinMidiOut out (256); // 28 three-byte events; note-ons stop at three quarters
    for (int i = 0; i < 40; ++i)
        out.noteOn (1, i, 100, i);
    for (int i = 0; i < 10; ++i)
        out.noteOff (1, i, 50);
    // 19 of the 40 note-ons and 3 of the 10 note-offs found no room, 22 events in all. A refused
    // event is counted and the ones already written stay.
    EXPECT_EQ (out.dropped(), 40 - 21 + 10 - 7);

    juce::MidiBuffer host;
    host.ensureSize (64); // smaller than the block: the first commit gives it the output's storage
    int allocations = 0;
    {
        orvantix::test::RealtimeCounter counter;
        // Only the commit runs under the counter. The host buffer was grown before it and the
        // gtest checks come after it, since both may allocate.
        out.commitTo (host);
        allocations = counter.allocations();
    }
    EXPECT_EQ (allocations, 0);
    int ons = 0, offs = 0;
    for (const auto m : host)
        (m.data[0] == 0x90 ? ons : offs) += 1;
    EXPECT_EQ (ons, 21);
    EXPECT_EQ (offs, 7);

    // Later blocks copy into the host's (now large) storage.
    {
        orvantix::test::RealtimeCounter counter;
        for (int b = 0; b < 5; ++b)
        {
            // 20 note-ons take 180 bytes, under the 192 where note-ons stop, so no event is
            // dropped in these blocks.
            for (int i = 0; i < 20; ++i)
                out.noteOn (2, i, 1, 0);
            out.commitTo (host);
        }
        allocations = counter.allocations();
    }
    EXPECT_EQ (allocations, 0);
    // Five blocks of 20 were sent and only the last 20 remain: a commit replaces what the host
    // buffer held and leaves the output empty for the next block. Reading builds a vector, so it
    // stays outside the counted scope.
    EXPECT_EQ (read (host).size(), 20u);
}

// Counting down by 5 turns the times 5, 9, 3 and 20 into 0, 4, -2 and 15. An entry is due at 0 or
// below, so the two note-ons leave and the two note-offs stay.
TEST (BuiltinPendingNotes, DueEntriesLeaveInOrderAndAppendedOnesWaitForTheNextWalk)
{
    BuiltinPendingNotes q;
    q.appendPair ({ 5, 60, 100, true }, { 9, 60, 0, false });
    q.appendPair ({ 3, 61, 100, true }, { 20, 61, 0, false });
    q.countDown (5);
    std::vector<int> due;
    q.takeDue ([&] (const BuiltinPendingNotes::Entry& e) {
        // Note-offs are recorded as negative numbers, so one that left too early would show in the
        // list.
        due.push_back (e.note * (e.noteOn ? 1 : -1));
        // This pair is overdue the moment it is appended. If the walk also visited new entries,
        // each visit would add two more and the list would not stop at two.
        q.appendPair ({ -100, 1, 1, true }, { -100, 1, 0, false });
    });
    // Entries leave in the order they were queued, not by time: 60 stands at 0 and comes before
    // 61, which stands at -2.
    EXPECT_EQ (due, (std::vector<int> { 60, 61 }));
    // Four entries, less the two taken, plus a pair from each of the two calls: 4 - 2 + 4 = 6. The
    // survivors close up to the front in their old order and the new pairs follow them.
    ASSERT_EQ (q.count(), 6);
    EXPECT_EQ (q[0].note, 60); // the off of 60, 4 left
    EXPECT_EQ (q[0].samplesLeft, 4);
    EXPECT_EQ (q[1].note, 61);
    EXPECT_EQ (q[2].note, 1);

    // A full queue refuses a pair whole.
    BuiltinPendingNotes full;
    // Twice as many pairs are offered as fit. Refusing both halves together matters because a
    // stored note-on whose note-off was turned away would never end.
    int accepted = 0;
    for (int i = 0; i < BuiltinPendingNotes::capacity; ++i)
        accepted += full.appendPair ({ 1, 1, 1, true }, { 2, 1, 0, false }) ? 1 : 0;
    EXPECT_EQ (accepted, BuiltinPendingNotes::capacity / 2);
    EXPECT_EQ (full.count(), BuiltinPendingNotes::capacity);
}

// The second spellings, such as "arp" and "mpe", carry no choice lists: for them only the class,
// the name and the shared properties are checked.
TEST (BuiltinMidiEffects, EveryKindCreatesItsClassWithItsChoiceTexts)
{
    struct Case
    {
        const char* kind;
        std::function<bool (juce::AudioProcessor*)> is;
        const char* name;
        std::map<juce::String, juce::StringArray> choices;
    };
    // The null pointer passed in carries only a type and is never dereferenced. The lambda that
    // comes back has no captures and fits the std::function in the table.
    auto isA = [] (auto* tag) {
        using T = std::remove_pointer_t<decltype (tag)>;
        return [] (juce::AudioProcessor* p) { return dynamic_cast<T*> (p) != nullptr; };
    };
    const Case cases[] {
        { "arpeggiator", isA ((BuiltinArpeggiatorProcessor*) nullptr), "Arpeggiator",
          { { "style", { "Up", "Down", "UpDown", "DownUp", "Chord", "Random" } }, { "rate", { "1/4", "1/8", "1/8T", "1/16", "1/16T", "1/32" } } } },
        { "arp", isA ((BuiltinArpeggiatorProcessor*) nullptr), "Arpeggiator", {} },
        { "note-echo", isA ((BuiltinNoteEchoProcessor*) nullptr), "Note Echo", { { "sync", { "Free", "1/16", "1/8", "1/4", "1/2" } } } },
        { "noteecho", isA ((BuiltinNoteEchoProcessor*) nullptr), "Note Echo", {} },
        { "chord", isA ((BuiltinChordProcessor*) nullptr), "Chord", { { "type", { "Octave", "Major", "Minor", "Maj7", "Min7", "Dom7", "Power" } } } },
        { "pitch", isA ((BuiltinPitchProcessor*) nullptr), "Pitch", {} },
        { "scale", isA ((BuiltinScaleProcessor*) nullptr), "Scale",
          { { "scale", { "Chromatic", "Major", "Minor", "Pentatonic", "Whole Tone" } },
            { "root", { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" } } } },
        { "velocity", isA ((BuiltinVelocityProcessor*) nullptr), "Velocity", {} },
        { "random", isA ((BuiltinRandomProcessor*) nullptr), "Random", { { "mode", { "Add", "Rnd", "Alt" } } } },
        { "note-length", isA ((BuiltinNoteLengthProcessor*) nullptr), "Note Length", { { "mode", { "Gate", "Trigger" } } } },
        { "notelength", isA ((BuiltinNoteLengthProcessor*) nullptr), "Note Length", {} },
        { "envelope-midi", isA ((BuiltinEnvelopeMidiProcessor*) nullptr), "Envelope MIDI", { { "dest", { "Mod Wheel", "Aftertouch", "CC 16" } } } },
        { "envelopemidi", isA ((BuiltinEnvelopeMidiProcessor*) nullptr), "Envelope MIDI", {} },
        { "mpe-control", isA ((BuiltinMpeControlProcessor*) nullptr), "MPE Control", {} },
        { "mpe", isA ((BuiltinMpeControlProcessor*) nullptr), "MPE Control", {} },
    };
    for (const auto& c : cases)
    {
        auto d = createBuiltinEffect (c.kind);
        // A null device ends the whole test here, because the lines below dereference it.
        ASSERT_NE (d, nullptr) << c.kind;
        EXPECT_TRUE (c.is (d.get())) << c.kind;
        EXPECT_EQ (d->getName(), c.name);
        EXPECT_TRUE (d->acceptsMidi() && d->producesMidi() && d->isMidiEffect()) << c.kind;
        EXPECT_EQ (d->getTailLengthSeconds(), 0.0);
        for (const auto& [id, texts] : c.choices)
        {
            auto* choice = dynamic_cast<juce::AudioParameterChoice*> (builtintest::param (*d, id));
            ASSERT_NE (choice, nullptr) << c.kind << " " << id;
            // The comparison covers the order as well as the words, because a choice is set by its
            // index: "type" 1 has to mean Major and 6 Power.
            EXPECT_EQ (choice->choices, texts) << c.kind << " " << id;
        }
    }
}

namespace
{
/** Random MIDI for a block: notes on several channels, their note-offs, controllers, pressure. */
Events randomInput (juce::Random& random, int frames, std::map<std::pair<int, int>, bool>& held)
{
    // Out of ten picks, four give a note-on, four a note-off, one a controller and one pressure. A
    // note-off may name a key that was never struck, and a key may be struck again while it is
    // held.
    Events in;
    const int count = random.nextInt (6);
    for (int i = 0; i < count; ++i)
    {
        // The frame count must be at least 1 for this draw. Channels 1 to 4 and notes 40 to 79
        // have to agree with the release loops of the test below, or a key struck here would never
        // be released there.
        const int position = random.nextInt (frames);
        const int channel = 1 + random.nextInt (4);
        const int note = 40 + random.nextInt (40);
        const int pick = random.nextInt (10);
        if (pick < 4)
        {
            // Velocity starts at 1, because a note-on with velocity 0 counts as a note-off.
            in.push_back (on (position, note, 1 + random.nextInt (127), channel));
            held[{ channel, note }] = true;
        }
        else if (pick < 8)
        {
            // Both forms of note-off occur: status 0x80, and status 0x90 with velocity 0.
            in.push_back (random.nextBool() ? off (position, note, channel) : Ev { position, 0x90 + channel - 1, note, 0 });
            held.erase ({ channel, note });
        }
        else if (pick == 8)
            in.push_back (cc (position, random.nextBool() ? 74 : 1, random.nextInt (128), channel));
        else
            in.push_back (pressure (position, random.nextInt (128), channel));
    }
    // Positions are drawn in no order. The stable sort keeps events at one position in the order
    // they were drawn, so a note-on and its note-off there do not change places.
    std::stable_sort (in.begin(), in.end(), [] (const Ev& a, const Ev& b) { return a.position < b.position; });
    return in;
}
} // namespace

TEST (BuiltinMidiEffects, RandomInputLeavesNoNoteHangingAndEveryEventInsideItsBlock)
{
    // Every MIDI effect under random notes and parameter changes at changing block sizes; then
    // every key is released, parameters stay put, and the effect runs on until its timers and
    // echoes are spent. Each (channel, pitch) that ever started must end with a note-off.
    juce::Random random (515);
    for (const auto& row : builtinKindTable())
    {
        if (row.create == nullptr)
            continue;
        auto probe = row.create();
        // The probe exists only to answer this question; the runs below use devices of their own.
        if (! probe->isMidiEffect())
            continue;
        // Size 0 stands for a fresh random length of 1 to 4096 in each block. Some blocks are
        // therefore longer than the 512 samples given to prepareToPlay.
        for (int size : { 1, 17, 512, 4096, 0 })
        {
            auto d = row.create();
            d->prepareToPlay (48000.0, 512);
            Timeline t { *d };
            std::map<std::pair<int, int>, bool> held;
            const auto where = juce::String (row.displayName) + " at block " + juce::String (size);
            // The block count is 200000 / size held within 20 to 400: 400 blocks for sizes 1 and
            // 17, 390 for 512 and 48 for 4096. Size 0 is handled first, as it cannot be a divisor.
            const int blocks = size == 0 ? 200 : juce::jlimit (20, 400, 200000 / size);
            for (int b = 0; b < blocks; ++b)
            {
                const int frames = size == 0 ? 1 + random.nextInt (4096) : size;
                auto& params = d->getParameters();
                // One parameter changes before each block, often while notes are sounding. The
                // value is normalised, 0 to 1, whatever the parameter's own range.
                params[random.nextInt (params.size())]->setValueNotifyingHost (random.nextFloat());
                const auto out = t.run (randomInput (random, frames, held), frames);
                for (const auto& e : out)
                {
                    // The events returned by run are counted from the start of their own block;
                    // only those in t.all have absolute positions.
                    ASSERT_TRUE (e.position >= 0 && e.position < frames) << where << " position " << e.position;
                    ASSERT_TRUE (e.status >= 0x80 && e.data1 < 128 && e.data2 < 128) << where;
                    if (e.isNoteOn())
                        ASSERT_GE (e.data2, 1) << where;
                }
            }
            // Release: hold off, every held key ended, then long enough for the longest echo chain.
            for (auto* p : d->getParameters())
                if (auto* hold = dynamic_cast<juce::RangedAudioParameter*> (p); hold != nullptr && hold->getParameterID() == "hold")
                    hold->setValueNotifyingHost (0.0f);
            // All 160 combinations of channel and note get a note-off, whether or not the key is
            // down.
            Events release;
            for (int channel = 1; channel <= 4; ++channel)
                for (int note = 40; note < 80; ++note)
                    release.push_back (off (0, note, channel));
            t.run (release, 4096);
            // 1500 blocks of 4096 samples are 6144000 samples, 128 seconds at 48 kHz.
            t.idle (1500, 4096);

            // The output is replayed in time order. One note-off clears its channel and pitch
            // however many note-ons came before it, so a doubled note-on needs only one.
            std::map<std::pair<int, int>, bool> sounding;
            for (const auto& e : t.all)
                if (e.isNoteOn())
                    sounding[{ e.channel(), e.data1 }] = true;
                else if (e.isNoteOff())
                    sounding.erase ({ e.channel(), e.data1 });
            // Each hanging note is reported and the run goes on, so one pass shows them all.
            for (const auto& [key, _] : sounding)
                ADD_FAILURE() << where << ": channel " << key.first << " pitch " << key.second << " never ended";
        }
    }
}

TEST (BuiltinMidiEffects, AllNotesOffStopsWhatTheTimedEffectsWouldStillSend)
{
    // Controller 123 (the engine's all_notes_off) passes on; the effects that send notes of their
    // own end theirs with it and send nothing more: an arpeggio on hold, pending echoes, timed
    // notes on other channels.
    struct Case
    {
        const char* kind;
        builtintest::Params params;
        Events press, panic, expected;
    };
    // The second arpeggiator case sends the controller on channel 3 while the note is on channel
    // 1, so the stop is not tied to a channel. The echo case uses controller 120 instead of 123.
    // Note Length ends each note on its own channel, after the controller at the same position.
    const Case cases[] {
        { "arpeggiator", { { "hold", 1 }, { "steps", 1 } }, { on (0, 60, 90), off (10, 60) }, { cc (100, 123, 0) }, { off (0, 60), cc (100, 123, 0) } },
        { "arpeggiator", { { "steps", 1 } }, { on (0, 60, 90) }, { cc (100, 123, 0, 3) }, { off (0, 60), cc (100, 123, 0, 3) } },
        { "note-echo", {}, { on (0, 60, 90), off (10, 60) }, { cc (50, 120, 0) }, { cc (50, 120, 0), off (50, 60) } },
        { "note-length", {}, { on (0, 60, 90, 5), on (0, 61, 90, 2) }, { cc (30, 123, 0) }, { cc (30, 123, 0), off (30, 61, 2), off (30, 60, 5) } },
    };
    for (const auto& c : cases)
    {
        auto d = device (c.kind, c.params);
        Timeline t { *d };
        t.run (c.press, 6000); // long enough for an arpeggio step
        // Taken before the controller block, so the final count covers that block and the idle
        // time after it.
        const auto before = t.all.size();
        EXPECT_EQ (t.run (c.panic, 512), c.expected) << c.kind;
        // 60 blocks of 512 are 30720 samples, 0.64 seconds. A Note Length timer of 9600 samples
        // that was still running would end within them and add an event.
        t.idle (60, 512);
        EXPECT_EQ (t.all.size(), before + c.expected.size()) << c.kind << ": nothing after the panic";
    }
}
