// Audio thread (or an offline render thread): no lock, no allocation.
#include "playback/MidiSequencePlayer.h"

#include <algorithm>
#include <cmath>
#include <limits>

// The timing and beat window of one block, worked out once by renderBlock and shared by the parts
// played from it.
struct MidiSequencePlayer::Block
{
    double start = 0.0;          // B
    int samples = 0;             // n
    double rate = 48000.0, tempo = 120.0, samplesPerBeat = 24000.0;
    double windowStart = 0.0, windowEnd = 1.0;

    // The sample of a beat: rounded when that lands inside the block, else floored (so a beat just before
    // the block's end stays on its last sample). Negative: before the block.
    int position (double beat) const noexcept
    {
        const double d = beat - start;
        if (tempo > 0.0 && std::isfinite (tempo) && rate > 0.0 && std::isfinite (rate))
        {
            // With 512 samples, a beat at 511.7 rounds to 512, outside the block; the floor below
            // then keeps it on sample 511 instead of pushing it into the next block.
            const double r = std::round (d * rate * 60.0 / tempo);
            if (r >= 0.0 && r <= samples - 1)
                return (int) r;
        }
        // The small offset keeps a beat that falls exactly on a sample from being floored to the
        // one before through rounding error.
        const double f = std::floor (d * samplesPerBeat + 1e-9);
        if (! (f > -1.0))
            return -1;
        // Converting a double too large for int is undefined, so far-off beats are capped first.
        return f >= (double) std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : (int) f;
    }
};

void MidiSequencePlayer::addOrCarry (juce::MidiBuffer& out, const uint8_t* bytes, int length, int position,
                                     int numSamples) noexcept
{
    if (position < 0)
        return;
    if (position < numSamples)
    {
        out.addEvent (bytes, length, position);
        return;
    }
    // The queue has a fixed size because nothing may be allocated here; an event that does not fit
    // is counted and dropped.
    if (carry.count >= MidiTiming::CarryQueue::capacity)
    {
        ++overflowCount;
        return;
    }
    auto& e = carry.events[carry.count++];
    std::copy (bytes, bytes + length, e.bytes);
    e.length = (uint8_t) length;
    // Stored relative to the next block: position 515 in a 512-sample block is due at sample 3.
    // renderBlock clamps it again, since the next block may be shorter.
    e.dueSample = std::min (position - numSamples, numSamples - 1);
}

void MidiSequencePlayer::noteOff (juce::MidiBuffer& out, int index, int position, int numSamples) noexcept
{
    // Copied, because the removal below overwrites this entry.
    const Active a = active[index];
    const int c = a.channel;
    const uint8_t off[3] = { (uint8_t) (0x80 + c - 1), a.pitch, a.releaseVelocity };
    addOrCarry (out, off, 3, position, numSamples);
    if (a.centreBend)
    {
        // Data bytes 0x00 and 0x40 make 8192, the centre, so the next note on this channel does
        // not inherit the bend.
        const uint8_t centre[3] = { (uint8_t) (0xE0 + c - 1), 0x00, 0x40 };
        addOrCarry (out, centre, 3, position, numSamples);
    }

    slotOf[c][a.pitch] = 0;
    --activeCount;
    if (index != activeCount)
    {
        // The last entry fills the gap, and its slotOf index must follow it or later lookups would
        // end the wrong note. playPart walks the list from the end, so the entry moved here has
        // already been checked.
        active[index] = active[activeCount];
        slotOf[active[index].channel][active[index].pitch] = (int16_t) (index + 1);
    }
}

// Plays the beats from..to, with note-offs before note-ons. Beats are positions in the sequence;
// shift is added only when turning them into samples, for the part after a loop wrap.
void MidiSequencePlayer::playPart (juce::MidiBuffer& out, const MidiSequence* sequence, const Block& block,
                                   double from, double to, bool includeEnd, double shift, bool first) noexcept
{
    const int n = block.samples;
    // An end exactly at to normally belongs to the following part. At the loop's end it must count
    // here, because the next part starts again from the loop's start.
    auto endsInPart = [&] (double end) { return end >= from && (end < to || (includeEnd && end <= to)); };

    // Note-offs of the notes sounding, ahead of the part's note-ons; in the block's first part a note whose
    // end already passed (the transport moved on) ends at the block's first sample.
    for (int i = activeCount - 1; i >= 0; --i)
    {
        // The window's end cuts a sounding note short, so nothing is held across the loop point.
        const double end = std::min (active[i].endBeat, block.windowEnd);
        if (first && end < from)
            noteOff (out, i, 0, n);
        else if (endsInPart (end))
            noteOff (out, i, block.position (end + shift), n);
    }

    if (sequence == nullptr || sequence->notes.empty())
        return;
    const double lo = std::max (from, block.windowStart), hi = std::min (to, block.windowEnd);
    if (! (lo < hi))
        return;

    const auto& notes = sequence->notes;
    // Relies on the start order set by MidiSequence::fromNotes.
    auto it = std::lower_bound (notes.begin(), notes.end(), lo,
                                [] (const SeqNote& note, double beat) { return note.startBeat < beat; });
    for (; it != notes.end() && it->startBeat < hi; ++it)
    {
        const auto& note = *it;
        const double end = std::min (note.startBeat + note.lengthBeats, block.windowEnd);
        if (! (note.startBeat < end))
            continue;
        const int c = std::clamp ((int) note.channel, 1, 16);
        const int pitch = std::min ((int) note.pitch, 127);
        // One note per channel and pitch: a second one is skipped while the first sounds. This
        // also keeps activeCount within maxActive, so the append below needs no check.
        if (slotOf[c][pitch] != 0)
            continue;

        const int position = block.position (note.startBeat + shift);
        if (position >= 0 && position < n)
        {
            // Bend, slide and pressure go out ahead of the note-on, so the note starts with its
            // expression in place.
            if (note.hasPitchBend)
            {
                // A 14-bit bend is sent as its low seven bits, then its high seven: 12288 becomes
                // 0 and 96.
                const uint8_t bend[3] = { (uint8_t) (0xE0 + c - 1), (uint8_t) (note.pitchBend & 0x7f),
                                          (uint8_t) ((note.pitchBend >> 7) & 0x7f) };
                out.addEvent (bend, 3, position);
            }
            if (note.hasSlide)
            {
                // Controller 74 is the one MPE uses for slide.
                const uint8_t slide[3] = { (uint8_t) (0xB0 + c - 1), 74, (uint8_t) std::min ((int) note.slide, 127) };
                out.addEvent (slide, 3, position);
            }
            if (note.hasPressure)
            {
                const uint8_t pressure[2] = { (uint8_t) (0xD0 + c - 1), (uint8_t) std::min ((int) note.pressure, 127) };
                out.addEvent (pressure, 2, position);
            }
        }
        const uint8_t on[3] = { (uint8_t) (0x90 + c - 1), (uint8_t) pitch, (uint8_t) std::min ((int) note.velocity, 127) };
        addOrCarry (out, on, 3, position, n);
        if (position < 0)
            continue;

        auto& a = active[activeCount];
        // Member channels are centred after each note, even one without a bend of its own.
        a = { end, (uint8_t) c, (uint8_t) pitch, (uint8_t) std::min ((int) note.releaseVelocity, 127),
              note.hasPitchBend || c >= 2 };
        slotOf[c][pitch] = (int16_t) (++activeCount);
        // The note-off sweep above ran before this note existed, so a note short enough to end in
        // this part has to be ended here, or it would last into the next block.
        if (endsInPart (end))
            noteOff (out, activeCount - 1, block.position (end + shift), n);
    }
}

void MidiSequencePlayer::renderBlock (juce::MidiBuffer& out, const MidiSequence* sequence,
                                      const SequenceTransport& transport, double blockStartBeat, int numSamples) noexcept
{
    if (numSamples <= 0)
        return;

    // Events carried from the previous block go out first, and the queue is emptied before this
    // block's parts can add to it.
    for (int i = 0; i < carry.count; ++i)
    {
        const auto& e = carry.events[i];
        if (e.length > 0)
            out.addEvent (e.bytes, e.length, (int) std::clamp<int64_t> (e.dueSample, 0, numSamples - 1));
    }
    carry.count = 0;

    Block block;
    block.start = blockStartBeat;
    block.samples = numSamples;
    block.rate = transport.sampleRate > 0.0 ? transport.sampleRate : 48000.0;
    block.tempo = transport.tempo;
    block.samplesPerBeat = block.rate / (std::max (transport.tempo, 1.0) / 60.0);
    // At 48000 Hz and 120 beats per minute a beat is 24000 samples, so 480 samples cover 0.02
    // beats.
    const double blockEnd = blockStartBeat + numSamples / block.samplesPerBeat;

    if (transport.looping)
    {
        const double w0 = std::isfinite (transport.loopStartBeat) ? transport.loopStartBeat : 0.0;
        double w1 = std::isfinite (transport.loopEndBeat) && transport.loopEndBeat > w0 ? transport.loopEndBeat
                                                                                          : w0 + 1.0 / 32.0;
        block.windowStart = w0;
        // The loop is at least 1/32 beat long, so the window is never empty.
        block.windowEnd = std::max (w1, w0 + 1.0 / 32.0);
    }
    else
    {
        block.windowStart = 0.0;
        block.windowEnd = std::max (transport.arrangementBeats, 1.0);
    }
    const double w0 = block.windowStart, w1 = block.windowEnd;

    if (! transport.looping)
    {
        const double to = std::min (blockEnd, w1);
        if (to > blockStartBeat)
            playPart (out, sequence, block, blockStartBeat, to, false, 0.0, true);
    }
    else if (blockEnd < w1)
    {
        playPart (out, sequence, block, blockStartBeat, blockEnd, false, 0.0, true);
    }
    else if (blockStartBeat <= w1)
    {
        // The block reaches the loop's end: play up to it, ends included, then continue from the
        // loop's start.
        playPart (out, sequence, block, blockStartBeat, w1, true, 0.0, true);
        // With loop 0..16 and a 512-sample block starting at beat 15.99, a note at beat 0 gets
        // shift 16 and lands 0.01 beats in, at sample 240. first is false because ends before the
        // loop's start are not overdue in this part.
        if (blockEnd > w1)
            playPart (out, sequence, block, w0, w0 + (blockEnd - w1), false, w1 - w0, false);
    }
}

// Works from the sounding list alone, so it needs no sequence. Only the slots in use are cleared,
// not the whole table.
void MidiSequencePlayer::releaseAll (juce::MidiBuffer& out, int samplePosition) noexcept
{
    for (int i = 0; i < activeCount; ++i)
    {
        const Active& a = active[i];
        const uint8_t off[3] = { (uint8_t) (0x80 + a.channel - 1), a.pitch, 0 };
        out.addEvent (off, 3, std::max (samplePosition, 0));
        slotOf[a.channel][a.pitch] = 0;
    }
    activeCount = 0;
}

void MidiSequencePlayer::markSounding (int channel, int pitch, double endBeat) noexcept
{
    // Refuses a pitch already sounding and a full list, keeping the rule that active and slotOf
    // describe the same notes.
    if (channel < 1 || channel > 16 || pitch < 0 || pitch > 127 || slotOf[channel][pitch] != 0 || activeCount >= maxActive)
        return;
    active[activeCount] = { endBeat, (uint8_t) channel, (uint8_t) pitch, 0, channel >= 2 };
    slotOf[channel][pitch] = (int16_t) (++activeCount);
}

bool MidiSequencePlayer::isSounding (int channel, int pitch) const noexcept
{
    // The ranges are tested before the table is indexed, so out-of-range arguments simply read as
    // silent.
    return channel >= 1 && channel <= 16 && pitch >= 0 && pitch <= 127 && slotOf[channel][pitch] != 0;
}
