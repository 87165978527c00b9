// Setters run on the audio thread; readers and the file writer on control and message threads.

#include "mix/TelemetrySink.h"
#include "platform/AppFolders.h"
#include "platform/RtRealtimeProbes.h"

#include <algorithm>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>


namespace
{
// Shifts the value out low byte first, so the record is little-endian whatever the host's byte
// order: 0x01020304 is stored as 04 03 02 01. The caller provides four writable bytes; there is no
// bounds check.
void putU32 (std::uint8_t* at, std::uint32_t v) noexcept
{
    at[0] = (std::uint8_t) (v & 0xff);
    at[1] = (std::uint8_t) ((v >> 8) & 0xff);
    at[2] = (std::uint8_t) ((v >> 16) & 0xff);
    at[3] = (std::uint8_t) ((v >> 24) & 0xff);
}

void putFloat (std::uint8_t* at, float f) noexcept
{
    std::uint32_t bits = 0;
    // Copies the bit pattern, not the value, without breaking the aliasing rules: 1.0f becomes
    // 0x3f800000, stored as 00 00 80 3f.
    std::memcpy (&bits, &f, sizeof (bits));
    putU32 (at, bits);
}

void putI32 (std::uint8_t* at, std::int32_t v) noexcept { putU32 (at, (std::uint32_t) v); }
} // namespace

// Relaxed stores are enough here, since no other thread can hold the object yet. The zeros make a
// lane that was never named read as an empty id and an unfilled scope read as silence.
TelemetrySink::TelemetrySink()
{
    for (auto& lane : lanes)
        for (auto& word : lane.idWords)
            word.store (0, std::memory_order_relaxed);
    for (auto& s : scope)
        s.store (0.0f, std::memory_order_relaxed);
}

// Stores the id as a row of atomic 8-byte words, so no lock is needed. Each word is exchanged
// whole, the id word by word. A null id empties the lane's id.
void TelemetrySink::setLaneId (int index, const char* id) noexcept
{
    if (index < 0 || index >= maxLanes)
        return;

    char bytes[idBytes] {};
    if (id != nullptr)
    {
        // Keep whole bytes up to 63; the terminator and the padding stay zero.
        std::size_t n = 0;
        while (n < idBytes - 1 && id[n] != 0)
            ++n;
        std::memcpy (bytes, id, n);
    }

    auto& words = lanes[(std::size_t) index].idWords;
    // Writes every word, padding included, so that a short id leaves no tail of a longer one
    // before it.
    for (std::size_t w = 0; w < words.size(); ++w)
    {
        std::uint64_t v = 0;
        // Host byte order does no harm here, as copyLaneId copies the words back the same way. The
        // words together must cover exactly idBytes.
        std::memcpy (&v, bytes + w * 8, 8);
        words[w].store (v, std::memory_order_release);
    }
}

void TelemetrySink::setLaneLevels (int index, float left, float right) noexcept
{
    if (index < 0 || index >= maxLanes)
        return;
    lanes[(std::size_t) index].l.store (left, std::memory_order_release);
    lanes[(std::size_t) index].r.store (right, std::memory_order_release);
}

void TelemetrySink::pushScope (float value) noexcept
{
    // fetch_add returns the count before this sample, which picks its slot. The mask wraps it
    // around the ring and needs scopeSize to be a power of two: with 8 slots, count 10 would land
    // in slot 2.
    const int slot = scopeHead.fetch_add (1, std::memory_order_acq_rel);
    scope[(std::size_t) (slot & (scopeSize - 1))].store (value, std::memory_order_relaxed);
}

// Leaves the clip flag, the CPU load and the lanes as they are. Loudness rests at -70, not 0,
// because on its logarithmic scale 0 would read as very loud.
void TelemetrySink::resetOutputMeters() noexcept
{
    meterL.store (0.0f, std::memory_order_release);
    meterR.store (0.0f, std::memory_order_release);
    rmsL.store (0.0f, std::memory_order_release);
    rmsR.store (0.0f, std::memory_order_release);
    truePeakL.store (0.0f, std::memory_order_release);
    truePeakR.store (0.0f, std::memory_order_release);
    lufsS.store (-70.0f, std::memory_order_release);
}

void TelemetrySink::setMasterPeaks (float peakL, float peakR, float truePeakLeft, float truePeakRight) noexcept
{
    meterL.store (peakL, std::memory_order_release);
    meterR.store (peakR, std::memory_order_release);
    truePeakL.store (truePeakLeft, std::memory_order_release);
    truePeakR.store (truePeakRight, std::memory_order_release);
}

// One-pole smoothing, one step per call, so its speed in time depends on the block length. The
// weights add up to 1, so a steady level is reached unscaled: from 0, blocks at 1.0 give 0.18,
// then 0.3276.
void TelemetrySink::followRms (float blockRmsL, float blockRmsR) noexcept
{
    // Only the audio thread writes them: its own last values need no ordering.
    rmsL.store (0.82f * rmsL.load (std::memory_order_relaxed) + 0.18f * blockRmsL, std::memory_order_release);
    rmsR.store (0.82f * rmsR.load (std::memory_order_relaxed) + 0.18f * blockRmsR, std::memory_order_release);
}

void TelemetrySink::setShortTermLoudness (float lufs) noexcept { lufsS.store (lufs, std::memory_order_release); }
// The flag latches: reading the levels does not clear it, only clearClipped does.
void TelemetrySink::markClipped() noexcept { clipped.store (true, std::memory_order_release); }
void TelemetrySink::clearClipped() noexcept { clipped.store (false, std::memory_order_release); }

void TelemetrySink::followCpuLoad (float percent) noexcept
{
    // The CPU meter's smoothing per block, not a gain.
    cpuPercent.store (0.85f * cpuPercent.load (std::memory_order_relaxed) + 0.15f * percent, std::memory_order_release);
}

// Stored as given; usedLanes clamps it on reading, so readers should go through that.
void TelemetrySink::setLaneCount (int count) noexcept { laneCount.store (count, std::memory_order_release); }

// Each value is loaded on its own, so one result can combine values of two neighbouring blocks.
TelemetrySink::MasterLevels TelemetrySink::masterLevels() const noexcept
{
    MasterLevels m;
    m.truePeakL = truePeakL.load (std::memory_order_acquire);
    m.truePeakR = truePeakR.load (std::memory_order_acquire);
    m.peakL = meterL.load (std::memory_order_acquire);
    m.peakR = meterR.load (std::memory_order_acquire);
    m.rmsL = rmsL.load (std::memory_order_acquire);
    m.rmsR = rmsR.load (std::memory_order_acquire);
    m.lufsS = lufsS.load (std::memory_order_acquire);
    m.clipped = clipped.load (std::memory_order_acquire);
    m.cpuPercent = cpuPercent.load (std::memory_order_acquire);
    return m;
}

TelemetrySink::LaneLevels TelemetrySink::laneLevels (int index) const noexcept
{
    if (index < 0 || index >= maxLanes)
        return {};
    return { lanes[(std::size_t) index].l.load (std::memory_order_acquire), lanes[(std::size_t) index].r.load (std::memory_order_acquire) };
}

void TelemetrySink::copyLaneId (int index, char (&out)[idBytes]) const noexcept
{
    // Cleared before the range check, so an index out of range yields an empty string.
    std::memset (out, 0, sizeof (out));
    if (index < 0 || index >= maxLanes)
        return;
    const auto& words = lanes[(std::size_t) index].idWords;
    for (std::size_t w = 0; w < words.size(); ++w)
    {
        const std::uint64_t v = words[w].load (std::memory_order_acquire);
        std::memcpy (out + w * 8, &v, 8);
    }
    out[idBytes - 1] = 0;
}

bool TelemetrySink::laneIdIs (int index, const char* id) const noexcept
{
    char stored[idBytes];
    copyLaneId (index, stored);
    // The range is tested again because copyLaneId gives an empty id for a bad index, which would
    // match a null or empty `id`. Comparing idBytes - 1 bytes lets an overlong id match the
    // shortened form setLaneId stored.
    return index >= 0 && index < maxLanes && std::strncmp (stored, id != nullptr ? id : "", idBytes - 1) == 0;
}

juce::String TelemetrySink::laneId (int index) const
{
    char id[idBytes];
    copyLaneId (index, id);
    return juce::String::fromUTF8 (id);
}

int TelemetrySink::usedLanes() const noexcept
{
    return std::clamp (laneCount.load (std::memory_order_acquire), 0, maxLanes);
}

void TelemetrySink::copyScope (float (&out)[scopeSize]) const noexcept
{
    // The head is the next slot to be written, hence the oldest sample once the ring is full, and
    // the copy runs oldest to newest. With 8 slots and a head of 10 it would read slots 2 to 7,
    // then 0 and 1.
    const int head = scopeHead.load (std::memory_order_acquire);
    for (int i = 0; i < scopeSize; ++i)
        out[i] = scope[(std::size_t) ((head + i) & (scopeSize - 1))].load (std::memory_order_relaxed);
}

std::size_t TelemetrySink::buildRecord (std::uint8_t (&out)[maxRecordBytes]) const noexcept
{
    std::memset (out, 0, sizeof (out));
    putFloat (out + 0, meterL.load (std::memory_order_acquire));
    putFloat (out + 4, meterR.load (std::memory_order_acquire));
    putFloat (out + 8, rmsL.load (std::memory_order_acquire));
    putFloat (out + 12, rmsR.load (std::memory_order_acquire));

    // Read once, so the count written and the lanes that follow agree even if setLaneCount is
    // called meanwhile.
    const int n = usedLanes();
    putI32 (out + 16, n);

    // The lanes follow four floats and the lane count, 20 bytes in all. Each lane takes its id,
    // then left and right at offsets 64 and 68, so laneRecordBytes must be at least 72. The
    // scope's position therefore moves with the lane count.
    std::size_t at = 20;
    for (int i = 0; i < n; ++i)
    {
        char id[idBytes];
        copyLaneId (i, id);
        std::memcpy (out + at, id, idBytes);
        putFloat (out + at + 64, lanes[(std::size_t) i].l.load (std::memory_order_acquire));
        putFloat (out + at + 68, lanes[(std::size_t) i].r.load (std::memory_order_acquire));
        at += laneRecordBytes;
    }

    putI32 (out + at, scopeSize);
    at += 4;

    float samples[scopeSize];
    copyScope (samples);
    for (int i = 0; i < scopeSize; ++i)
        putFloat (out + at + 4 * (std::size_t) i, samples[i]);
    at += 4 * scopeSize;

    return at;
}

juce::File TelemetrySink::sharedFile()
{
    return orvantix::platform::applicationTempFolder().getChildFile (fileName);
}

bool TelemetrySink::appendRecordTo (const juce::File& file) const
{
    std::uint8_t record[maxRecordBytes];
    const auto size = buildRecord (record);

    // The temporary folder may be shared with other users: never follow a planted link.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        return false;

    // write may take fewer bytes than asked, so the loop goes on from where it stopped. On an
    // error the bytes already appended stay in the file and the result is false.
    std::size_t written = 0;
    while (written < size)
    {
        const auto n = ::write (fd, record + written, size - written);
        if (n <= 0)
            break;
        written += (std::size_t) n;
    }
    ::close (fd);
    return written == size;
}

bool TelemetrySink::writeSharedFile() const
{
    // File access can block, so the audio thread is turned away before any of it.
    if (RtRealtimeProbes::isAudioThread())
        return false;
    // The folder comes first: O_CREAT creates the file but not its parent folder.
    return orvantix::platform::ensureApplicationTempFolder() && appendRecordTo (sharedFile());
}

