// Message thread, loading pool and prefetch worker, except hasChunk and tryRead, which the audio thread calls.
#include "playback/SampleStore.h"

#include "dsp/SampleGuards.h"
#include "platform/AudioFileOpening.h"
#include "playback/PcmWavReading.h"
#include "playback/SoxrConvert.h"
#include "rt/DeferredDeleteQueue.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <mutex>
#include <sys/stat.h>

namespace SampleStore
{

std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats)
{
    return PcmWavReading::direct (file, AudioFileOpening::openReader (file, formats));
}

void zeroNonFinite (juce::AudioBuffer<float>& buffer, int frames) noexcept
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        if (SampleGuards::allFinite (buffer.getReadPointer (c), frames))
            continue;
        auto* x = buffer.getWritePointer (c);
        for (int i = 0; i < frames; ++i)
            if (! std::isfinite (x[i]))
                x[i] = 0.0f;
    }
}

namespace
{
using Lock = juce::SpinLock::ScopedLockType;

std::unique_ptr<juce::AudioFormatReader> readerFor (const juce::String& path, juce::AudioFormatManager& formats)
{
    return openReader (juce::File (path), formats);
}

int64_t floatBytes (int64_t frames, int64_t channels) noexcept { return frames * channels * (int64_t) sizeof (float); }

int64_t bufferBytes (const juce::AudioBuffer<float>& b) noexcept { return floatBytes (b.getNumSamples(), b.getNumChannels()); }

// Whether a chunk of the sorted list starts at `start`.
bool holdsChunkStart (const std::vector<Chunk>& chunks, int64_t start) noexcept
{
    const auto at = std::lower_bound (chunks.begin(), chunks.end(), start, [] (const Chunk& k, int64_t s) { return k.startFrame < s; });
    return at != chunks.end() && at->startFrame == start;
}

// Whether a chunk of the asset starts at `start`; the caller holds the store's mutex or the asset's lock.
bool holdsChunkStart (const Asset& asset, int64_t start) noexcept { return holdsChunkStart (asset.chunks, start); }

// Counts a real-time reader in while it holds the asset's published resident audio. The count goes up before the
// snapshot is read, so a writer that replaces the snapshot and then finds no reader counted knows that none holds
// the one it replaced.
const Resident* enterResident (const Asset& asset) noexcept
{
    asset.readers.fetch_add (1, std::memory_order_seq_cst);
    return asset.resident.load (std::memory_order_seq_cst);
}

void leaveResident (const Asset& asset) noexcept { asset.readers.fetch_sub (1, std::memory_order_release); }

// Frames from..from+count-1 of every channel of the file, or null when the reader fails or the span cannot be held;
// into `reuse` when one is given (a spare buffer of the right channel count and at least that many frames), else into
// a new buffer. Only files of floating-point samples can hold values that are not finite.
std::shared_ptr<juce::AudioBuffer<float>> decode (juce::AudioFormatReader& reader, int channels, int64_t from, int64_t count,
                                                  std::shared_ptr<juce::AudioBuffer<float>> reuse = nullptr)
{
    if (count < 1 || count > std::numeric_limits<int>::max() || channels < 1)
        return nullptr;
    auto buffer = std::move (reuse);
    if (buffer != nullptr)
        buffer->setSize (channels, (int) count, false, false, true);
    else
        buffer = std::make_shared<juce::AudioBuffer<float>> (channels, (int) count);
    if (! PcmWavReading::readFloats (reader, buffer->getArrayOfWritePointers(), channels, from, (int) count)
        && ! reader.read (buffer->getArrayOfWritePointers(), channels, from, (int) count))
        return nullptr;
    if (reader.usesFloatingPointData)
        zeroNonFinite (*buffer, (int) count);
    return buffer;
}

std::shared_ptr<juce::AudioBuffer<float>> decodeWhole (const Asset& asset, juce::AudioFormatManager& formats)
{
    auto reader = readerFor (asset.path, formats);
    return reader != nullptr ? decode (*reader, asset.channels, 0, asset.lengthFrames) : nullptr;
}

} // namespace

int64_t nowMs() noexcept { return juce::Time::currentTimeMillis(); }

namespace
{
void widen (std::atomic<int64_t>& lo, std::atomic<int64_t>& hi, int64_t frame) noexcept
{
    auto low = lo.load (std::memory_order_relaxed);
    while (frame < low && ! lo.compare_exchange_weak (low, frame, std::memory_order_acq_rel))
    {
    }
    auto high = hi.load (std::memory_order_relaxed);
    while (frame > high && ! hi.compare_exchange_weak (high, frame, std::memory_order_acq_rel))
    {
    }
}

// Frames from..to of a file, both included; empty when to < from.
struct FrameRange
{
    int64_t from = 0, to = -1;

    bool empty() const noexcept { return to < from; }
    bool overlaps (const Chunk& k) const noexcept { return ! empty() && k.startFrame + k.frames > from && k.startFrame <= to; }
    // Frames between the chunk and the range, 0 when they overlap.
    int64_t distanceTo (const Chunk& k) const noexcept
    {
        const int64_t end = k.startFrame + k.frames;
        return end <= from ? from - end + 1 : (k.startFrame > to ? k.startFrame - to : 0);
    }
};

// The chunks the next pass of the transport loop reads from the loop start on: those of the noted frames and the one
// after the highest, which the look-ahead asks for with it.
FrameRange wrapRange (const Asset& asset) noexcept
{
    const int64_t lo = asset.wrapLo.load (std::memory_order_acquire);
    const int64_t hi = asset.wrapHi.load (std::memory_order_acquire);
    return hi < lo ? FrameRange {} : FrameRange { lo, hi + chunkFrames };
}

void forgetWrap (const Asset& asset) noexcept
{
    asset.wrapLo.store (std::numeric_limits<int64_t>::max(), std::memory_order_release);
    asset.wrapHi.store (-1, std::memory_order_release);
}
} // namespace

void Asset::notePrefetch (int64_t frame) const noexcept { widen (prefetchLo, prefetchHi, frame); }

void Asset::noteWrap (int64_t frame) const noexcept { widen (wrapLo, wrapHi, frame); }

Asset::~Asset()
{
    // No reader holds an asset nothing shares any more.
    delete resident.exchange (nullptr);
}

//==============================================================================
void Store::republish (Asset& asset)
{
    auto next = std::make_unique<Resident>();
    {
        const Lock hold (asset.lock);
        next->wholeResident = asset.wholeResident;
        next->whole = asset.whole;
        next->chunks = asset.chunks;
        next->lengthFrames = asset.lengthFrames;
    }
    if (const Resident* replaced = asset.resident.exchange (next.release(), std::memory_order_seq_cst))
        asset.retired.emplace_back (replaced);
    if (asset.readers.load (std::memory_order_seq_cst) == 0)
        asset.retired.clear();
}

void Store::addResident (int64_t bytes) noexcept
{
    if (bytes > 0)
        residentTotal.fetch_add ((unsigned long long) bytes, std::memory_order_acq_rel);
}

void Store::subtractResident (int64_t bytes) noexcept
{
    if (bytes <= 0)
        return;
    auto current = residentTotal.load (std::memory_order_acquire);
    while (! residentTotal.compare_exchange_weak (current, current > (unsigned long long) bytes ? current - (unsigned long long) bytes : 0ull,
                                                  std::memory_order_acq_rel))
    {
    }
}

template <typename Edit>
void Store::installWhole (Asset& asset, std::shared_ptr<juce::AudioBuffer<float>> buffer, Edit&& alsoUnderLock)
{
    std::vector<Chunk> dropped;
    const int64_t newBytes = bufferBytes (*buffer);
    int64_t oldBytes = 0;
    {
        const Lock hold (asset.lock);
        oldBytes = asset.residentBytes;
        buffer.swap (asset.whole);
        dropped.swap (asset.chunks);
        asset.wholeResident = true;
        asset.residentBytes = newBytes;
        alsoUnderLock();
    }
    republish (asset);
    asset.chunkReader.reset(); // a whole asset decodes no more chunks
    // `buffer` now holds the replaced whole buffer: a clip view of a published graph may still point into it, so
    // the last share goes through the deferred-delete queue.
    if (buffer != nullptr)
        DeferredDeleteQueue::retire (buffer);
    subtractResident (oldBytes);
    addResident (newBytes);
    asset.lastUseMs = nowMs();
}

//==============================================================================
juce::String Store::open (const juce::File& file, juce::AudioFormatManager& formats, std::shared_ptr<Asset>& out)
{
    out.reset();
    const auto path = file.getFullPathName();
    if (path.isEmpty() || ! file.existsAsFile())
        return "Sample not found: " + path;

    // An asset already open for the path is reused; the mutex is held only to look.
    const auto reuse = [this, &path, &out] {
        for (auto& existing : assets)
        {
            if (existing != nullptr && existing->path == path)
            {
                existing->lastUseMs = nowMs();
                existing->inUse = true;
                out = existing;
                return true;
            }
        }
        return false;
    };
    {
        const std::lock_guard<Mutex> guard (mutex);
        if (reuse())
            return {};
    }

    // The header is read, and a small file decoded whole, without the mutex: another file's decode never waits for
    // this one's disk.
    auto reader = readerFor (path, formats);
    if (reader == nullptr)
        return "Could not decode sample: " + path;
    if (reader->lengthInSamples <= 0)
        return "Empty sample: " + path;

    auto asset = std::make_shared<Asset>();
    asset->path = path;
    asset->fileRate = reader->sampleRate > 0.0 ? reader->sampleRate : defaultSampleRate;
    asset->playRate = asset->fileRate;
    asset->lengthFrames = reader->lengthInSamples;
    asset->channels = juce::jmax ((int) reader->numChannels, 1);

    if (floatBytes (asset->lengthFrames, asset->channels) <= wholeFileThresholdBytes)
    {
        auto whole = decode (*reader, asset->channels, 0, asset->lengthFrames);
        if (whole == nullptr)
            return "Could not decode sample: " + path;
        asset->residentBytes = bufferBytes (*whole);
        asset->whole = std::move (whole);
        asset->wholeResident = true;
    }
    else
    {
        // Room for every chunk of the file before anyone reads the list: a chunk added later never grows it while the
        // asset's lock keeps the audio thread out.
        asset->chunks.reserve ((size_t) ((asset->lengthFrames + chunkFrames - 1) / chunkFrames));
    }
    reader.reset();

    const std::lock_guard<Mutex> guard (mutex);
    // Opened by another thread meanwhile: that asset is the one, and this one goes unused.
    if (reuse())
        return {};
    asset->lastUseMs = nowMs();
    asset->inStore = true;
    addResident (asset->residentBytes);
    republish (*asset);
    assets.push_back (asset);
    out = std::move (asset);
    return {};
}

juce::String Store::ensureRange (Asset& asset, int64_t startFrame, int64_t endFrame, juce::AudioFormatManager& formats)
{
    std::unique_lock<Mutex> lock (mutex);
    asset.inUse = true;
    asset.lastUseMs = nowMs();
    if (asset.wholeResident)
        return {};

    const int64_t from = juce::jmax<int64_t> (startFrame, 0);
    const int64_t to = juce::jmin (juce::jmax (endFrame, from + 2), asset.lengthFrames);
    const auto path = asset.path;

    if (asset.whole == nullptr && floatBytes (asset.lengthFrames, asset.channels) <= wholeFileThresholdBytes)
    {
        const int channels = asset.channels;
        const int64_t length = asset.lengthFrames;
        lock.unlock();
        auto reader = readerFor (path, formats);
        auto whole = reader != nullptr ? decode (*reader, channels, 0, length) : nullptr;
        reader.reset();
        lock.lock();
        if (whole == nullptr)
            return "Could not decode sample: " + path;
        // Made whole, converted or dropped meanwhile: nothing of this decode is needed.
        if (asset.inStore && ! asset.wholeResident && asset.channels == channels && asset.lengthFrames == length)
            installWhole (asset, std::move (whole), [] {});
        return {};
    }

    for (int64_t c = (from / chunkFrames) * chunkFrames; c < to; c += chunkFrames)
    {
        // The chunk list changes only under the store's mutex, which is held: it is read without the asset's lock,
        // which the other readers of the asset's fields take.
        if (asset.wholeResident || ! asset.inStore)
            return {};
        if (holdsChunkStart (asset, c))
            continue;
        const int64_t left = asset.lengthFrames - c;
        const int64_t n = left <= chunkFrames ? left : (int64_t) chunkFrames + 1;
        if (n < 2)
            continue; // a last chunk of one frame could never be interpolated
        const int channels = asset.channels;

        // One reader serves the asset's chunks, opened with the first; this decode takes it out meanwhile.
        auto reader = std::move (asset.chunkReader);
        if (reader == nullptr)
            closeIdlestReaderBeyond (maxOpenChunkReaders - 1);

        const int64_t bytes = floatBytes (n, channels);
        makeRoom (bytes, asset, from, to);
        decodingBytes += bytes;
        auto spare = takeSpare (channels, n);

        lock.unlock();
        if (reader == nullptr)
            reader = readerFor (path, formats);
        auto buffer = reader != nullptr ? decode (*reader, channels, c, n, std::move (spare)) : nullptr;
        lock.lock();
        decodingBytes -= bytes;

        if (buffer == nullptr)
            return "Could not decode sample: " + path; // the reader goes with it: the next decode opens the file afresh
        if (asset.chunkReader == nullptr && asset.inStore && ! asset.wholeResident)
            asset.chunkReader = std::move (reader);

        Chunk chunk;
        chunk.startFrame = c;
        chunk.frames = (int32_t) n;
        chunk.buffer = std::move (buffer);
        // Another thread installed the chunk meanwhile, or the asset was made whole, converted or dropped: that stays.
        bool added = false;
        if (asset.inStore && ! asset.wholeResident && asset.channels == channels && ! holdsChunkStart (asset, c))
        {
            const Lock hold (asset.lock);
            const auto at = std::lower_bound (asset.chunks.begin(), asset.chunks.end(), c,
                                              [] (const Chunk& k, int64_t start) { return k.startFrame < start; });
            asset.chunks.insert (at, std::move (chunk));
            asset.residentBytes += bytes;
            added = true;
        }
        if (added)
        {
            republish (asset);
            addResident (bytes);
        }
        else
        {
            keepSpare (chunk);
        }
        asset.lastUseMs = nowMs();
    }
    return {};
}

void Store::makeRoom (int64_t bytes, const Asset& keep, int64_t keepFrom, int64_t keepTo)
{
    // The neighbourhood of the play position that eviction leaves alone: what plays now and what the look-ahead
    // asks for next. An asset not read yet keeps its start, where its clips begin.
    constexpr int64_t playNeighbourhood = 4 * (int64_t) chunkFrames;

    // The chunks other threads decode now count as resident already.
    while ((int64_t) residentTotal.load (std::memory_order_acquire) + decodingBytes + bytes > budget)
    {
        Asset* victim = nullptr;
        for (auto& a : assets)
        {
            if (a == nullptr || a->wholeResident || a->inUse || a->published || a->chunks.empty())
                continue;
            if (victim == nullptr || a->lastUseMs < victim->lastUseMs)
                victim = a.get();
        }
        if (victim != nullptr)
        {
            std::vector<Chunk> dropped;
            dropped.reserve (victim->chunks.size());
            int64_t held = 0;
            {
                const Lock hold (victim->lock);
                std::move (victim->chunks.begin(), victim->chunks.end(), std::back_inserter (dropped));
                victim->chunks.clear();
                held = victim->residentBytes;
                victim->residentBytes = 0;
            }
            republish (*victim);
            subtractResident (held);
            for (auto& k : dropped)
                keepSpare (k);
            continue;
        }

        // Every chunked asset is in use: a long file playing through has filled the budget with audio it has
        // already played. Take the chunk farthest from where its asset plays.
        Asset* farAsset = nullptr;
        size_t farIndex = 0;
        int64_t farDistance = -1;
        for (auto& a : assets)
        {
            if (a == nullptr || a->wholeResident)
                continue;
            const int64_t play = a->playFrame.load (std::memory_order_acquire);
            const int64_t centre = juce::jmax<int64_t> (play, 0);
            const auto wrap = wrapRange (*a);
            for (size_t i = 0; i < a->chunks.size(); ++i)
            {
                const auto& k = a->chunks[i];
                const int64_t end = k.startFrame + k.frames;
                if (a.get() == &keep && end > keepFrom && k.startFrame < keepTo)
                    continue;
                if (wrap.overlaps (k))
                    continue;
                int64_t distance = centre < k.startFrame ? k.startFrame - centre : (centre >= end ? centre - end + 1 : 0);
                if (distance < playNeighbourhood)
                    continue;
                if (! wrap.empty())
                    distance = juce::jmin (distance, wrap.distanceTo (k));
                if (distance > farDistance)
                {
                    farDistance = distance;
                    farAsset = a.get();
                    farIndex = i;
                }
            }
        }
        if (farAsset == nullptr)
            return; // nothing may go: the chunk is decoded beyond the budget

        Chunk dropped;
        int64_t freed = 0;
        {
            const Lock hold (farAsset->lock);
            dropped = std::move (farAsset->chunks[farIndex]);
            farAsset->chunks.erase (farAsset->chunks.begin() + (std::ptrdiff_t) farIndex);
            freed = floatBytes (dropped.frames, dropped.buffer != nullptr ? dropped.buffer->getNumChannels() : farAsset->channels);
            farAsset->residentBytes = juce::jmax<int64_t> (farAsset->residentBytes - freed, 0);
        }
        republish (*farAsset);
        subtractResident (freed);
        keepSpare (dropped);
    }
}

void Store::closeIdlestReaderBeyond (int count)
{
    int open = 0;
    Asset* idlest = nullptr;
    for (auto& a : assets)
    {
        if (a == nullptr || a->chunkReader == nullptr)
            continue;
        ++open;
        if (idlest == nullptr || a->lastUseMs < idlest->lastUseMs)
            idlest = a.get();
    }
    if (open > count && idlest != nullptr)
        idlest->chunkReader.reset();
}

void Store::keepSpare (Chunk& dropped)
{
    // Only whole chunks come back: every chunk of a file but its last has that size.
    auto& buffer = dropped.buffer;
    if (buffer == nullptr || buffer.use_count() != 1 || buffer->getNumSamples() != chunkFrames + 1)
        return;
    const int64_t bytes = bufferBytes (*buffer);
    if (spareBytes + bytes > spareRoomBytes())
        return;
    spareBytes += bytes;
    spareBuffers.push_back (std::move (buffer));
}

std::shared_ptr<juce::AudioBuffer<float>> Store::takeSpare (int channels, int64_t frames)
{
    for (auto it = spareBuffers.rbegin(); it != spareBuffers.rend(); ++it)
    {
        if ((*it)->getNumChannels() != channels || frames > chunkFrames + 1)
            continue;
        auto buffer = std::move (*it);
        spareBuffers.erase (std::next (it).base());
        spareBytes -= bufferBytes (*buffer);
        return buffer;
    }
    // The decode takes fresh memory: the spares it could not use give up what it takes beyond the budget.
    const int64_t fresh = floatBytes (frames, channels);
    while (! spareBuffers.empty() && spareBytes > juce::jmax<int64_t> (0, spareRoomBytes() - fresh))
    {
        spareBytes -= bufferBytes (*spareBuffers.front());
        spareBuffers.erase (spareBuffers.begin());
    }
    return nullptr;
}

int64_t Store::spareRoomBytes() const noexcept
{
    return juce::jmax (spareFloorBytes, budget - (int64_t) residentTotal.load (std::memory_order_acquire));
}

juce::String Store::ensurePlaybackRate (Asset& asset, double targetRate, juce::AudioFormatManager& formats, bool allowConvert)
{
    std::unique_lock<Mutex> lock (mutex);
    asset.inUse = true;
    asset.lastUseMs = nowMs();
    if (targetRate <= 0.0)
        return {};

    const auto near = [targetRate] (double r) { return std::abs (r - targetRate) <= rateTolerance; };
    // Only a change takes the asset's lock: a publication settles the rate of every asset again, and a write that
    // changes nothing has no reason to keep the asset's other readers waiting.
    auto setPlayRate = [&asset] (double rate, double converted) {
        if (asset.playRate == rate && asset.convertedRate == converted)
            return;
        const Lock hold (asset.lock);
        asset.playRate = rate;
        asset.convertedRate = converted;
    };

    if (asset.convertedRate > 0.0 && near (asset.convertedRate))
    {
        setPlayRate (asset.convertedRate, asset.convertedRate);
        return {};
    }
    if (asset.convertedRate <= 0.0 && (asset.fileRate <= 0.0 || near (asset.fileRate)))
    {
        setPlayRate (asset.fileRate, asset.fileRate);
        return {};
    }
    if (! allowConvert)
    {
        setPlayRate (asset.convertedRate > 0.0 ? asset.convertedRate : asset.fileRate, asset.convertedRate);
        return {};
    }

    // The file is read, decoded and converted without the mutex, which is taken again only to install the result.
    const auto path = asset.path;
    const double knownRate = asset.fileRate;
    lock.unlock();
    auto reader = readerFor (path, formats);
    if (reader == nullptr)
        return "Could not decode sample for soxr: " + path;
    if (reader->lengthInSamples <= 0)
        return "Empty sample for soxr: " + path;
    const double sourceRate = reader->sampleRate > 0.0 ? reader->sampleRate : knownRate;
    const int channels = juce::jmax ((int) reader->numChannels, 1);

    // The conversion always starts from the file itself, so converting twice never stacks two conversions.
    auto source = decode (*reader, channels, 0, reader->lengthInSamples);
    reader.reset();
    if (source == nullptr)
        return "Could not decode sample for soxr: " + path;

    juce::String error;
    auto converted = SoxrConvert::resamplePlanar (*source, sourceRate, targetRate, &error, true);
    source.reset();
    if (converted == nullptr)
        return error.isNotEmpty() ? error : juce::String ("soxr convert failed");

    lock.lock();
    // Converted to this rate by another thread meanwhile, or dropped: that stays.
    if (! asset.inStore || (asset.convertedRate > 0.0 && near (asset.convertedRate)))
        return {};

    const int64_t frames = converted->getNumSamples();
    installWhole (asset, std::move (converted), [&] {
        asset.fileRate = sourceRate;
        asset.channels = channels;
        asset.lengthFrames = frames;
        asset.playRate = targetRate;
        asset.convertedRate = targetRate;
        asset.prefetchLo.store (std::numeric_limits<int64_t>::max(), std::memory_order_release);
        asset.prefetchHi.store (0, std::memory_order_release);
    });
    return {};
}

juce::String Store::promoteToWhole (Asset& asset, juce::AudioFormatManager& formats)
{
    std::unique_lock<Mutex> lock (mutex);
    asset.inUse = true;
    asset.lastUseMs = nowMs();
    {
        const Lock hold (asset.lock);
        if (asset.wholeResident && asset.whole != nullptr)
            return {};
    }
    if (asset.lengthFrames <= 0 || asset.channels <= 0)
        return "ramMode: empty asset";

    // A whole buffer from before (never the case today) or a fresh decode of the file, made without the mutex; the
    // chunks go in either case and the store's total follows what the asset now holds.
    std::shared_ptr<juce::AudioBuffer<float>> whole;
    {
        const Lock hold (asset.lock);
        whole = asset.whole;
    }
    if (whole == nullptr)
    {
        const auto path = asset.path;
        const int channels = asset.channels;
        const int64_t length = asset.lengthFrames;
        lock.unlock();
        auto reader = readerFor (path, formats);
        whole = reader != nullptr ? decode (*reader, channels, 0, length) : nullptr;
        reader.reset();
        lock.lock();
        if (whole == nullptr)
            return "Could not decode sample: " + path;
        // Made whole, converted or dropped meanwhile: that stays.
        if (! asset.inStore || asset.wholeResident || asset.channels != channels || asset.lengthFrames != length)
            return {};
    }
    installWhole (asset, std::move (whole), [] {});
    return {};
}

void Store::trim (Asset& asset, int64_t marginFrames)
{
    const std::lock_guard<Mutex> guard (mutex);
    const int64_t play = asset.playFrame.load (std::memory_order_acquire);
    int64_t lo = asset.prefetchLo.load (std::memory_order_acquire);
    int64_t hi = asset.prefetchHi.load (std::memory_order_acquire);
    if (play >= 0)
    {
        lo = juce::jmin (lo, play);
        hi = juce::jmax (hi, play);
    }
    if (lo > hi)
        return; // neither played nor asked for: nothing tells what to keep

    const FrameRange around { lo - marginFrames, hi + marginFrames };
    const auto wrap = wrapRange (asset);
    std::vector<Chunk> dropped;
    dropped.reserve (asset.chunks.size()); // nothing allocates while the asset's lock keeps the audio thread out
    int64_t freed = 0;
    {
        const Lock hold (asset.lock);
        auto kept = asset.chunks.begin();
        for (auto& k : asset.chunks)
        {
            if (! around.overlaps (k) && ! wrap.overlaps (k))
            {
                freed += floatBytes (k.frames, k.buffer != nullptr ? k.buffer->getNumChannels() : asset.channels);
                dropped.push_back (std::move (k));
            }
            else
            {
                *kept++ = std::move (k);
            }
        }
        asset.chunks.erase (kept, asset.chunks.end());
        asset.residentBytes = juce::jmax<int64_t> (asset.residentBytes - freed, 0);
    }
    if (! dropped.empty())
        republish (asset);
    subtractResident (freed);
    for (auto& k : dropped)
        keepSpare (k);

    if (play >= 0)
    {
        asset.prefetchLo.store (play, std::memory_order_release);
        asset.prefetchHi.store (play, std::memory_order_release);
    }
}

void Store::dropUnused()
{
    std::vector<std::shared_ptr<Asset>> dropped;
    const std::lock_guard<Mutex> guard (mutex);
    auto kept = assets.begin();
    for (auto& a : assets)
    {
        if (a == nullptr)
            continue;
        if (! a->inUse)
        {
            a->inStore = false;
            subtractResident (a->residentBytes);
            dropped.push_back (std::move (a));
            continue;
        }
        a->inUse = false;
        a->published = true;
        *kept++ = std::move (a);
    }
    assets.erase (kept, assets.end());
}

void Store::resetPrefetchWindows (PlayPositions positions)
{
    const std::lock_guard<Mutex> guard (mutex);
    for (auto& a : assets)
    {
        if (a == nullptr)
            continue;
        a->prefetchLo.store (std::numeric_limits<int64_t>::max(), std::memory_order_release);
        a->prefetchHi.store (0, std::memory_order_release);
        if (positions == PlayPositions::forget)
            a->playFrame.store (-1, std::memory_order_release);
        forgetWrap (*a);
    }
}

void Store::resetWrapWindows()
{
    const std::lock_guard<Mutex> guard (mutex);
    for (auto& a : assets)
        if (a != nullptr)
            forgetWrap (*a);
}

std::shared_ptr<Asset> Store::findOpen (const juce::String& fullPath)
{
    const std::lock_guard<Mutex> guard (mutex);
    for (auto& a : assets)
    {
        if (a != nullptr && a->path == fullPath)
        {
            a->lastUseMs = nowMs();
            return a;
        }
    }
    return nullptr;
}

std::vector<std::shared_ptr<Asset>> Store::snapshotAssets()
{
    const std::lock_guard<Mutex> guard (mutex);
    return assets;
}

void Store::clear()
{
    std::vector<std::shared_ptr<Asset>> released;
    std::vector<std::shared_ptr<juce::AudioBuffer<float>>> spares;
    const std::lock_guard<Mutex> guard (mutex);
    for (auto& a : assets)
        if (a != nullptr)
            a->inStore = false;
    released.swap (assets);
    spares.swap (spareBuffers);
    spareBytes = 0;
    residentTotal.store (0, std::memory_order_release);
}

//==============================================================================
bool Store::hasChunk (const Asset& asset, int64_t chunkStart) noexcept
{
    const auto* view = enterResident (asset);
    const bool found = view != nullptr && (view->wholeResident || holdsChunkStart (view->chunks, chunkStart));
    leaveResident (asset);
    return found;
}

bool Store::tryRead (const Asset& asset, double position, float& left, float& right,
                     std::atomic<unsigned long long>* misses) noexcept
{
    return FrameReader (&asset, misses).read (position, left, right);
}

FrameReader::~FrameReader()
{
    if (! entered)
        return;
    if (lastFrame >= 0)
        asset->playFrame.store (lastFrame, std::memory_order_relaxed);
    leaveResident (*asset);
}

bool FrameReader::read (double position, float& left, float& right) noexcept
{
    ResidentRun run;
    const auto found = locate (position, run);
    if (found != Found::frame)
    {
        if (found == Found::missing && misses != nullptr)
            misses->fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    const auto i = (int64_t) position;
    const float t = (float) (position - (double) i);
    const auto local = (int) (i - run.base);
    left = interpolate (run.left, local, t);
    right = interpolate (run.right, local, t);
    return true;
}

Found FrameReader::locate (double position, ResidentRun& run) noexcept
{
    if (asset == nullptr || ! std::isfinite (position) || position < 0.0 || position >= 9.0e18)
        return Found::outside;
    if (! entered)
    {
        view = enterResident (*asset);
        entered = true;
    }
    if (view == nullptr)
        return Found::missing;

    const auto i = (int64_t) position;
    lastFrame = i;
    const juce::AudioBuffer<float>* b = nullptr;
    if (view->wholeResident && view->whole != nullptr)
    {
        if (i >= (int64_t) view->whole->getNumSamples() - 1 || view->whole->getNumChannels() < 1)
            return Found::outside;
        b = view->whole.get();
        run.base = run.first = 0;
        run.last = (int64_t) b->getNumSamples() - 2;
    }
    else
    {
        if (i >= view->lengthFrames - 1)
            return Found::outside;
        const auto holds = [i] (const Chunk& k) noexcept {
            return k.buffer != nullptr && k.startFrame <= i && i < k.startFrame + k.frames - 1;
        };
        if (chunk == nullptr || ! holds (*chunk))
        {
            chunk = nullptr;
            int64_t low = 0, high = (int64_t) view->chunks.size() - 1;
            while (low <= high)
            {
                const int64_t middle = low + (high - low) / 2;
                const auto& k = view->chunks[(size_t) middle];
                if (k.buffer == nullptr || k.startFrame > i)
                    high = middle - 1;
                else if (i >= k.startFrame + k.frames - 1)
                    low = middle + 1;
                else
                {
                    chunk = &k;
                    break;
                }
            }
        }
        if (chunk == nullptr || chunk->buffer->getNumChannels() < 1)
            return Found::missing;
        b = chunk->buffer.get();
        run.base = run.first = chunk->startFrame;
        run.last = chunk->startFrame + chunk->frames - 2;
    }
    run.left = b->getReadPointer (0);
    run.right = b->getReadPointer (b->getNumChannels() > 1 ? 1 : 0);
    return Found::frame;
}

} // namespace SampleStore
