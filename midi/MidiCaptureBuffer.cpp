// Audio thread: feedBlock only (no allocation, one try of the lock). Control thread: the commands,
// which allocate before they take the lock and build their replies after releasing it.
#include "midi/MidiCaptureBuffer.h"

#include <algorithm>
#include <cmath>

// Turns the outgoing MIDI blocks into completed notes on a beat clock that runs whether or not the
// transport plays. feedBlock stamps events with their beat, puts them in the backlog and, once it
// gets the lock, applies them in order: a note-on fills its pitch's slot, a note-off or
// all-notes-off moves slots into the list. The commands swap that list for a freshly reserved one
// under the same lock and build replies from what they took. They read clockBeats, a copy of
// audioClock as of the last block that got the lock.
MidiCaptureBuffer::MidiCaptureBuffer() : notes (reservedList()) {}

// Lists swapped into notes come from here, and the floor of 512 places is what lets
// closeOpenUnlocked push on the audio thread without allocating. A smaller room is raised to that
// floor.
std::vector<MidiCaptureBuffer::CapturedNote> MidiCaptureBuffer::reservedList (size_t room)
{
    std::vector<CapturedNote> list;
    list.reserve (std::max (room, (size_t) capacity));
    return list;
}

size_t MidiCaptureBuffer::reservedNotes()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    return notes.capacity();
}

void MidiCaptureBuffer::closeOpenUnlocked (int pitch, double beat) noexcept
{
    // A note-off for a pitch that is not held leaves the list alone.
    if (pitch < 0 || pitch > 127 || ! open[pitch])
        return;
    open[pitch] = false;
    // Makes room in bulk: of 512 notes 128 go and 384 stay, so the shift is paid once per 128
    // notes instead of on each one.
    if (notes.size() >= (size_t) capacity)
        notes.erase (notes.begin(), notes.begin() + dropWhenFull);
    CapturedNote n;
    n.pitch = pitch;
    n.velocity = velocity[pitch];
    n.startBeat = start[pitch];
    // A note-on and note-off at the same beat would give length 0; the floor makes it 1/64.
    n.lengthBeats = std::max (beat - start[pitch], minimumLengthBeats);
    n.transportBeat = transportStart[pitch];
    n.hadTransport = hadTransport[pitch];
    notes.push_back (n);   // capacity is at least 512, so this never allocates
}

void MidiCaptureBuffer::closeAllUnlocked (double beat) noexcept
{
    for (int p = 0; p < 128; ++p)
        closeOpenUnlocked (p, beat);
}

void MidiCaptureBuffer::applyUnlocked (const PendingEvent& e) noexcept
{
    switch (e.kind)
    {
        case 1:
            // A repeated note-on first completes the note already held at that pitch; otherwise
            // its start would be overwritten and the note lost.
            closeOpenUnlocked (e.pitch, e.beat);
            open[e.pitch] = true;
            start[e.pitch] = e.beat;
            velocity[e.pitch] = e.velocity;
            transportStart[e.pitch] = e.transportBeat;
            hadTransport[e.pitch] = e.playing;
            break;
        case 2: closeOpenUnlocked (e.pitch, e.beat); break;
        case 3: closeAllUnlocked (e.beat); break;
        default: break;
    }
}

bool MidiCaptureBuffer::feedBlock (const juce::MidiBuffer& midi, double blockBeats, double transportBeat, bool playing,
                                   int numSamples) noexcept
{
    // The negated comparison also catches NaN, which would stay in audioClock for good once added.
    if (! (blockBeats > 0.0) || ! std::isfinite (blockBeats))
        return backlogCount == 0;

    for (const auto event : midi)
    {
        if (event.numBytes < 3)
            continue;
        const uint8_t status = event.data[0] & 0xF0;
        PendingEvent e;
        // A note-on with velocity 0 is a note-off in MIDI and falls to the next branch.
        if (status == 0x90 && event.data[2] > 0)
        {
            e.kind = 1;
            e.velocity = std::min (event.data[2] / 127.0f, 1.0f);
        }
        else if (status == 0x80 || status == 0x90)
            e.kind = 2;
        else if (status == 0xB0 && (event.data[1] == 123 || event.data[1] == 120))
            e.kind = 3;
        else
            continue;
        e.pitch = (uint8_t) (event.data[1] & 0x7F);
        // Places the event inside the block: sample 128 of 512 in a block of 0.04 beats lands 0.01
        // beats after audioClock.
        const double frac = numSamples > 0 ? juce::jlimit (0.0, 1.0, (double) event.samplePosition / numSamples) : 0.0;
        e.beat = audioClock + frac * blockBeats;
        e.transportBeat = transportBeat + frac * blockBeats;
        e.playing = playing;
        if (backlogCount < backlogSlots)
            backlog[backlogCount++] = e;
        else
            lost.fetch_add (1, std::memory_order_relaxed);
    }
    // Advances before the lock is tried, so a busy lock shifts neither the waiting events nor
    // later blocks.
    audioClock += blockBeats;

    if (! lock.tryEnter())
        return false;   // the events wait for the next block
    for (int i = 0; i < backlogCount; ++i)
        applyUnlocked (backlog[i]);
    backlogCount = 0;
    clockBeats = audioClock;
    lock.exit();
    return true;
}

//==============================================================================
namespace
{
juce::var noteVar (int pitch, float velocity, double startBeat, double lengthBeats)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("pitch", pitch);
    o->setProperty ("velocity", (double) velocity);
    o->setProperty ("startBeat", startBeat);
    o->setProperty ("lengthBeats", lengthBeats);
    return juce::var (o);
}
} // namespace

juce::var MidiCaptureBuffer::statusVar()
{
    int count = 0;
    double clock = 0.0;
    bool held[128];
    {
        // Only plain values are copied under the lock; the reply objects allocate and are built
        // after it.
        const juce::SpinLock::ScopedLockType guard (lock);
        count = (int) notes.size();
        clock = clockBeats;
        std::copy (std::begin (open), std::end (open), held);
    }
    juce::Array<juce::var> openNotes;
    for (int p = 0; p < 128; ++p)
        if (held[p])
            openNotes.add (p);
    auto* o = new juce::DynamicObject();
    o->setProperty ("noteCount", count);
    o->setProperty ("hasNotes", count > 0);
    o->setProperty ("clockBeats", clock);
    o->setProperty ("openNotes", openNotes);
    return juce::var (o);
}

juce::var MidiCaptureBuffer::consumeLastPhrase (double gapBeats)
{
    auto taken = reservedList();
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        // Held notes join the phrase, ending at clockBeats. Their real note-offs later find no
        // open slot and are ignored.
        closeAllUnlocked (clockBeats);
        notes.swap (taken);
    }

    // The list is in order of completion, so a long note can follow shorter ones that began after
    // it. The gap search needs order of start.
    std::stable_sort (taken.begin(), taken.end(), [] (const CapturedNote& a, const CapturedNote& b) {
        return a.startBeat != b.startBeat ? a.startBeat < b.startBeat : a.pitch < b.pitch;
    });
    size_t first = 0;
    // Walks back from the newest note to the last gap. With one-beat notes at 0, 1 and 8 and
    // gapBeats 4, 8 >= 1 + 1 + 4 holds, so first is 2. Without a gap first stays 0 and the whole
    // list is the phrase.
    for (size_t i = taken.size(); i-- > 1;)
    {
        const auto& before = taken[i - 1];
        if (taken[i].startBeat >= before.startBeat + before.lengthBeats + gapBeats)
        {
            first = i;
            break;
        }
    }

    // The notes before the phrase go back ahead of anything completed meanwhile.
    if (first > 0)
    {
        // Reserved before the lock for both parts, so the insert under the lock does not allocate.
        // Being declared before the guard, merged also frees the swapped-out list after the lock
        // is released.
        auto merged = reservedList (first + (size_t) capacity);
        merged.insert (merged.end(), taken.begin(), taken.begin() + (std::ptrdiff_t) first);
        const juce::SpinLock::ScopedLockType guard (lock);
        merged.insert (merged.end(), notes.begin(), notes.end());
        if (merged.size() > (size_t) capacity)
            merged.erase (merged.begin(), merged.begin() + (std::ptrdiff_t) (merged.size() - (size_t) capacity));
        notes.swap (merged);
    }

    juce::Array<juce::var> phrase;
    double length = 1.0;
    bool anyTransport = false;
    // The phrase is shifted to start at beat 0; placeTransportBeat tells where its first note lay.
    const double origin = first < taken.size() ? taken[first].startBeat : 0.0;
    for (size_t i = first; i < taken.size(); ++i)
    {
        const auto& n = taken[i];
        const double startBeat = std::max (n.startBeat - origin, 0.0);
        const double lengthBeats = std::max (n.lengthBeats, minimumLengthBeats);
        length = std::max (length, startBeat + lengthBeats);
        anyTransport = anyTransport || n.hadTransport;
        phrase.add (noteVar (n.pitch, n.velocity, startBeat, lengthBeats));
    }

    auto* o = new juce::DynamicObject();
    o->setProperty ("noteCount", phrase.size());
    // The length reaches to the latest note end but is at least 1 beat; an empty phrase reports 4.
    o->setProperty ("lengthBeats", phrase.isEmpty() ? 4.0 : length);
    o->setProperty ("placeTransportBeat", first < taken.size() ? std::max (taken[first].transportBeat, 0.0) : 0.0);
    o->setProperty ("hadTransport", anyTransport);
    o->setProperty ("notes", phrase);
    return juce::var (o);
}

juce::var MidiCaptureBuffer::drainAbsolute (bool closeOpen, double transportBeatNow)
{
    struct Held
    {
        int pitch;
        float velocity;
        double start, transportStart;
    };
    auto taken = reservedList();
    std::vector<Held> held;
    // One place per pitch, so push_back under the lock does not allocate.
    held.reserve (128);
    double clock = 0.0;
    {
        const juce::SpinLock::ScopedLockType guard (lock);
        if (closeOpen)
            closeAllUnlocked (clockBeats);
        notes.swap (taken);
        clock = clockBeats;
        // Held notes are copied and stay open, so a later call can return them as completed.
        for (int p = 0; p < 128; ++p)
            if (open[p])
                held.push_back ({ p, velocity[p], start[p], transportStart[p] });
    }

    juce::Array<juce::var> list;
    for (const auto& n : taken)
    {
        auto v = noteVar (n.pitch, n.velocity, std::max (n.transportBeat, 0.0), std::max (n.lengthBeats, minimumLengthBeats));
        v.getDynamicObject()->setProperty ("open", false);
        list.add (v);
    }
    for (const auto& h : held)
    {
        const double sinceClock = clock - h.start;
        // A negative transportBeatNow falls back on the capture clock. The longer measure wins
        // below: a note held from clock 8 to 10 lasts 2 beats even if the transport jumped back
        // before its start.
        const double sinceTransport = transportBeatNow >= 0.0 ? transportBeatNow - h.transportStart : sinceClock;
        auto v = noteVar (h.pitch, h.velocity, std::max (h.transportStart, 0.0),
                          std::max ({ sinceClock, sinceTransport, minimumLengthBeats }));
        v.getDynamicObject()->setProperty ("open", true);
        list.add (v);
    }

    auto* o = new juce::DynamicObject();
    o->setProperty ("completedCount", (int) taken.size());
    o->setProperty ("openCount", (int) held.size());
    o->setProperty ("notes", list);
    return juce::var (o);
}

void MidiCaptureBuffer::cancel()
{
    const juce::SpinLock::ScopedLockType guard (lock);
    notes.clear();   // keeps its room
    // Clearing the flags is enough: the other per-pitch values are read only while the flag is
    // set, and the next note-on rewrites them.
    std::fill (std::begin (open), std::end (open), false);
}
