// Audio thread and offline render threads.
#include "mix/MidiFloodPolicy.h"

namespace MidiFloodPolicy
{
namespace
{
// A fixed-size copy of one message, so the table needs no allocation. The arrival number keeps the
// input order once entries have been overwritten out of turn.
struct Entry
{
    uint8_t bytes[3];
    uint8_t length;
    int32_t position;
    int32_t arrival;
    bool release;
};

struct Scratch
{
    Entry entries[maxEventsPerBlock];
};

Scratch& scratch() noexcept
{
    // One table per thread, so the audio thread and a render thread never share it.
    static thread_local Scratch table;
    return table;
}
} // namespace

bool isReleaseEvent (const uint8_t* bytes, int length) noexcept
{
    if (length < 1)
        return false;
    // Drops the channel from the status byte: 0x93 is tested as 0x90.
    const uint8_t status = bytes[0] & 0xF0;
    if (status == 0x80)
        return true;
    if (status == 0x90)
        return length >= 3 && bytes[2] == 0;
    if (status == 0xB0)
        return length >= 2 && (bytes[1] == 123 || bytes[1] == 120);
    return false;
}

CapResult applyCap (const juce::MidiBuffer& in, juce::MidiBuffer& out, int numSamples)
{
    out.clear();
    CapResult result;
    if (in.isEmpty())
        return result;

    // An empty block still gives position 0 rather than -1, which keeps the limits below in order.
    const int lastPosition = juce::jmax (numSamples, 1) - 1;
    auto& table = scratch().entries;
    int held = 0;
    int32_t arrival = 0;
    int firstOrdinary = 0; // only moves forward: a replaced entry becomes a release entry

    for (const auto metadata : in)
    {
        const int position = juce::jlimit (0, lastPosition, metadata.samplePosition);
        const auto* data = metadata.data;
        const int size = metadata.numBytes;
        const bool release = isReleaseEvent (data, size);

        auto fill = [&] (Entry& e)
        {
            e.length = (uint8_t) juce::jlimit (0, 3, size);
            for (int i = 0; i < 3; ++i)
                e.bytes[i] = i < e.length ? data[i] : 0;
            e.position = position;
            e.arrival = arrival++;
            e.release = release;
        };

        // Until the table is full every event is taken, whatever its kind.
        if (held < maxEventsPerBlock)
        {
            fill (table[held++]);
            continue;
        }
        if (release)
        {
            // The oldest ordinary entry gives way. The index never goes back, so the whole block
            // spends at most 2048 steps on this search.
            while (firstOrdinary < held && table[firstOrdinary].release)
                ++firstOrdinary;
            if (firstOrdinary < held)
                fill (table[firstOrdinary]);
        }
        // One event is lost for each one past the cap, either this one or the entry it replaced:
        // 2050 events in give kept 2048 and dropped 2. A release event is itself lost only when
        // the table holds nothing but releases.
        ++result.dropped;
    }

    // Stable insertion sort by position, then arrival: the input is nearly in order already.
    for (int i = 1; i < held; ++i)
    {
        const Entry e = table[i];
        int j = i - 1;
        // Arrival has to be compared too, because a late release may sit in an early slot and
        // would otherwise come out ahead of older events at the same position.
        while (j >= 0 && (table[j].position > e.position || (table[j].position == e.position && table[j].arrival > e.arrival)))
        {
            table[j + 1] = table[j];
            --j;
        }
        table[j + 1] = e;
    }

    for (int i = 0; i < held; ++i)
        if (table[i].length > 0)
            out.addEvent (table[i].bytes, table[i].length, table[i].position);

    result.kept = held;
    result.capped = result.dropped > 0;
    return result;
}

} // namespace MidiFloodPolicy
