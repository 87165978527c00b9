// Producer: control thread. Consumer: audio thread or an offline render while the callback is paused.
#include "playback/ParamAutomationFifo.h"

#include <cmath>
#include <cstring>

bool ParamAutomationFifo::push (const char* paramId, float value, int32_t sampleOffset) noexcept
{
    // NaN would fail both comparisons of the clamp below and reach the ring unchanged, so this
    // test has to come first.
    if (! std::isfinite (value))
    {
        nonFiniteCount.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    if (value < 0.0f || value > 1.0f)
    {
        value = value < 0.0f ? 0.0f : 1.0f;
        clampedCount.fetch_add (1, std::memory_order_relaxed);
    }
    const auto w = writeCounter.load (std::memory_order_relaxed);
    // The counters run on and wrap at 2^32, and their unsigned difference stays the number
    // pending: a write count of 2 and a read count of 4294967295 give 3.
    if (w - readCounter.load (std::memory_order_acquire) >= (uint32_t) (slots - 1))
    {
        fullCount.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    auto& e = ring[w & (slots - 1)];
    // Clearing all 64 bytes and copying at most 63 keeps the id terminated. A null id stays empty:
    // it takes a slot, and drainSorted skips it.
    std::memset (e.paramId, 0, sizeof (e.paramId));
    if (paramId != nullptr)
        std::strncpy (e.paramId, paramId, sizeof (e.paramId) - 1);
    e.value = value;
    e.sampleOffset = sampleOffset < 0 ? 0 : sampleOffset;
    writeCounter.store (w + 1, std::memory_order_release);
    return true;
}

int ParamAutomationFifo::drainSorted (Event (&out)[maxDrain]) noexcept
{
    const auto w = writeCounter.load (std::memory_order_acquire);
    auto r = readCounter.load (std::memory_order_relaxed);
    int count = 0;
    int32_t order = 0;
    for (; r != w; ++r)
    {
        const auto& e = ring[r & (slots - 1)];
        if (e.paramId[0] == 0)
            continue;
        // A newer event of the same id and offset replaces the older one.
        for (int i = 0; i < count; ++i)
        {
            // The list holds no two events of equal id and offset, so one match is enough. The
            // newer event is then appended with its own arrival: A, B, A at one offset leaves B,
            // A.
            if (work[i].sampleOffset == e.sampleOffset && std::strncmp (work[i].paramId, e.paramId, 64) == 0)
            {
                for (int k = i; k + 1 < count; ++k)
                {
                    work[k] = work[k + 1];
                    arrival[k] = arrival[k + 1];
                }
                --count;
                break;
            }
        }
        work[count] = e;
        arrival[count] = order++;
        ++count;
    }
    // Slots go back to the producer only now, after their events are copied into work.
    readCounter.store (r, std::memory_order_release);

    for (int i = 1; i < count; ++i)
    {
        const Event e = work[i];
        const int32_t a = arrival[i];
        int j = i - 1;
        while (j >= 0 && (work[j].sampleOffset > e.sampleOffset || (work[j].sampleOffset == e.sampleOffset && arrival[j] > a)))
        {
            work[j + 1] = work[j];
            arrival[j + 1] = arrival[j];
            --j;
        }
        work[j + 1] = e;
        arrival[j + 1] = a;
    }

    // Counted once per drain, not per event lost: of 300 kept events 256 are written, and the last
    // 44 in order are gone because the read counter has already passed them.
    if (count > maxDrain)
        overflowCount.fetch_add (1, std::memory_order_relaxed);
    const int written = count < maxDrain ? count : maxDrain;
    for (int i = 0; i < written; ++i)
        out[i] = work[i];
    return written;
}
