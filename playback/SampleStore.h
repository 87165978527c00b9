#pragma once
// The decoded audio of every sample file the engine plays. The message thread, the loading pool and the prefetch
// worker fill it: they read and decode files without any lock, and take the store's mutex only to look at what is
// resident and to install what they decoded, so that no thread waits for another's disk; the audio thread only reads
// it, through FrameReader, tryRead and hasChunk, which take no lock and never wait.

#include "platform/RecursivePriorityMutex.h"

#include <JuceHeader.h>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <vector>

struct SampleStoreTestAccess;

namespace SampleStore
{

constexpr int chunkFrames = 65536;                    // a decoded chunk holds one frame more, for interpolation
constexpr int64_t wholeFileThresholdBytes = 4194304;  // decoded float bytes up to which a file is decoded whole
constexpr int64_t defaultBudgetBytes = 125829120;     // decoded float bytes over all chunks (120 MiB)
constexpr double defaultSampleRate = 48000.0;         // for readers that report no rate
constexpr double rateTolerance = 0.5;                 // rates closer than this count as equal

// A reader of the file as the program opens every audio file (AudioFileOpening::openReader): null when no format
// reads it or it is refused, its length held to what the file can hold.
std::unique_ptr<juce::AudioFormatReader> openReader (const juce::File& file, juce::AudioFormatManager& formats);

// Replaces every sample that is not finite (a floating-point file may hold NaN or infinity) with 0, in the first
// `frames` frames of every channel, so that no decoded audio carries them into the mix.
void zeroNonFinite (juce::AudioBuffer<float>& buffer, int frames) noexcept;

// The current wall-clock time in milliseconds, as lastUseMs keeps it.
int64_t nowMs() noexcept;

// x[i] + (x[i + 1] - x[i]) * t, in double: between two finite floats near the largest, the difference taken in
// float overflows to infinity. The result lies between the two, so it is finite as a float again.
inline float interpolate (const float* x, int i, float t) noexcept
{
    return (float) ((double) x[i] + ((double) x[i + 1] - (double) x[i]) * (double) t);
}

// Frames startFrame .. startFrame + frames - 1 of a file; the last frame repeats the next chunk's first.
struct Chunk
{
    int64_t startFrame = 0;
    int32_t frames = 0;
    std::shared_ptr<juce::AudioBuffer<float>> buffer;
};

// What of a file is resident, as real-time readers see it: a snapshot that is never changed once published. Writers
// publish a new one after every change (Store), and free a replaced one only once no reader holds the asset.
struct Resident
{
    bool wholeResident = false;
    std::shared_ptr<juce::AudioBuffer<float>> whole;
    std::vector<Chunk> chunks;     // sorted by start frame
    int64_t lengthFrames = 0;
};

// One decoded or partly decoded audio file, shared by every clip that names the same path.
// Writers change `wholeResident`, `whole`, `chunks`, `residentBytes`, `lengthFrames` and the rates only under the
// store's mutex and then `lock`, and publish the resident audio afresh; real-time readers take no lock: they read the
// published `Resident` while counted in `readers`, so no writer can keep them out (a writer that loses its core while
// it changes an asset never makes the audio thread miss a block).
struct Asset
{
    Asset() = default;
    ~Asset();
    Asset (const Asset&) = delete;
    Asset& operator= (const Asset&) = delete;

    juce::String path;                  // the full path, compared exactly (file systems here are case-sensitive)
    double fileRate = defaultSampleRate;
    double playRate = defaultSampleRate;  // rate of the frames the asset holds
    double convertedRate = 0.0;           // rate of a whole-file conversion; 0 while at the file's own rate
    int64_t lengthFrames = 0;             // of the audio the asset holds (after a conversion: of the converted audio)
    int32_t channels = 1;
    bool wholeResident = false;
    std::shared_ptr<juce::AudioBuffer<float>> whole; // replaced by swapping the pointer, never rewritten in place
    std::vector<Chunk> chunks;            // sorted by start frame
    mutable juce::SpinLock lock;
    int64_t residentBytes = 0;
    int64_t lastUseMs = 0;
    bool inUse = true;                    // marked by every open, range and rate operation; cleared after a publication
    // Kept by the last publication, so the published graph plays it: the budget never evicts it whole, however long
    // ago it was marked in use (every mark is cleared after a publication, and the prefetcher marks only the assets
    // it decodes for). Store mutex.
    bool published = false;
    // The reader the chunks are decoded with, kept open from the first to the asset's last; a decode takes it out
    // (another decode of the asset meanwhile opens one of its own) and gives it back. Store mutex.
    std::unique_ptr<juce::AudioFormatReader> chunkReader;
    // In the store's list: an asset dropped or cleared while a decode for it ran takes nothing of it. Store mutex.
    bool inStore = false;
    // Lowest and highest file frame asked for by the prefetch look-ahead since the window last moved.
    mutable std::atomic<int64_t> prefetchLo { std::numeric_limits<int64_t>::max() };
    mutable std::atomic<int64_t> prefetchHi { 0 };
    // The frame the audio thread read last (-1: none since the asset was opened or the play position jumped):
    // trimming and eviction under budget pressure keep the audio around it.
    mutable std::atomic<int64_t> playFrame { -1 };
    // Lowest and highest file frame the next pass of the transport loop reads from the loop start on, noted by the
    // look-ahead while the transport loops: trimming keeps those chunks (and the one after the highest), and
    // eviction takes them last, so that the audio after the wrap is resident when playback comes round to it.
    mutable std::atomic<int64_t> wrapLo { std::numeric_limits<int64_t>::max() };
    mutable std::atomic<int64_t> wrapHi { -1 };

    // The resident audio the real-time readers see (null until the store first publishes it), the readers that hold
    // it now, and the snapshots replaced while a reader held the asset, freed by a later change. Store mutex for
    // `retired`.
    std::atomic<const Resident*> resident { nullptr };
    mutable std::atomic<int> readers { 0 };
    std::vector<std::unique_ptr<const Resident>> retired;

    // Widens the prefetch window to cover `frame`. Audio thread: compare-and-swap only.
    void notePrefetch (int64_t frame) const noexcept;
    // Widens the window of the loop start's frames to cover `frame`. Audio thread: compare-and-swap only.
    void noteWrap (int64_t frame) const noexcept;

    // The whole file is resident at the file's own rate (not converted), so inspecting the file can read it from
    // memory. Caller holds `lock`.
    bool wholeAtFileRate() const noexcept
    {
        return wholeResident && whole != nullptr
            && (convertedRate <= 0.0 || std::abs (convertedRate - fileRate) <= rateTolerance);
    }
};

// Frames `first` .. `last` of a file held in memory, each readable together with the frame after it: frame i's samples
// are left[i - base] and right[i - base] (right is left for mono audio).
struct ResidentRun
{
    const float* left = nullptr;
    const float* right = nullptr;
    int64_t base = 0, first = 0, last = -1;
};

// What a reader finds at a position: a frame it can read, none there (outside the audio: nothing is missing), or one
// that is missing (not resident).
enum class Found { frame, outside, missing };

// Real-time reads of many frames of one asset in a row, as a clip's block makes them: the first read takes the
// asset's published resident audio, which the reader holds until it goes, and the chunk read last is looked at first,
// so a block costs one search per chunk it crosses instead of one per frame. No lock: a chunk decoded meanwhile is
// seen by the next reader. Audio thread (or a render thread); a reader lives for one block at most, since replaced
// resident audio is freed only once no reader holds the asset.
class FrameReader
{
public:
    FrameReader (const Asset* asset, std::atomic<unsigned long long>* misses) noexcept : asset (asset), misses (misses) {}
    ~FrameReader();
    FrameReader (const FrameReader&) = delete;
    FrameReader& operator= (const FrameReader&) = delete;

    // As Store::tryRead. False, with nothing counted, for a null asset.
    bool read (double position, float& left, float& right) noexcept;
    // The run of resident frames that holds the frame at `position`, so that a caller reads many frames straight from
    // memory; valid while the reader lives. Counts nothing (read() counts the misses); `outside` for a null asset.
    Found locate (double position, ResidentRun& run) noexcept;
    // The frame the caller read last through a run, around which trimming and eviction keep the audio.
    void noteFrame (int64_t frame) noexcept { lastFrame = frame; }

private:
    const Asset* asset;
    std::atomic<unsigned long long>* misses;
    const Resident* view = nullptr;  // the resident audio the first read took, held until the reader goes
    bool entered = false;
    const Chunk* chunk = nullptr;    // the chunk read last, in `view`
    int64_t lastFrame = -1;
};

class Store
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    // Opens the file, or reuses the asset already open for exactly that path; a file of at most 4 MiB of float
    // data is decoded whole. `out` is cleared first and set on success. Errors: "Sample not found: ",
    // "Could not decode sample: ", "Empty sample: ", each followed by the path.
    juce::String open (const juce::File& file, juce::AudioFormatManager& formats, std::shared_ptr<Asset>& out);

    // Makes frames startFrame .. endFrame resident: the whole file when it is small, else the 65,536-frame chunks
    // that cover them, evicting what the budget asks for first. Each chunk is decoded without the store's mutex, which
    // is taken only to install it; a chunk another thread installed meanwhile is kept instead. The caller must not
    // hold the store's mutex (nor must the callers of open, ensurePlaybackRate and promoteToWhole), or the decode
    // would run under it.
    juce::String ensureRange (Asset& asset, int64_t startFrame, int64_t endFrame, juce::AudioFormatManager& formats);

    // Settles the rate at which the asset's frames play for an engine running at targetRate and, when allowed,
    // converts the whole file to that rate with soxr (very high quality).
    juce::String ensurePlaybackRate (Asset& asset, double targetRate, juce::AudioFormatManager& formats, bool allowConvert);

    // Makes the whole file resident in one buffer (clips that ask for RAM mode), with the store's total kept
    // right. An asset that already is whole is only marked in use.
    juce::String promoteToWhole (Asset& asset, juce::AudioFormatManager& formats);

    // Drops the chunks that lie wholly outside the window the asset was played or prefetched in since the last
    // trim, widened by marginFrames on both sides, and outside the loop start's window; the first window then starts
    // again at the play position, so that what lies behind the play head goes at the next trim unless it is asked
    // for again.
    void trim (Asset& asset, int64_t marginFrames);

    // Removes every asset not marked in use since the last call, and clears the marks of the others, which it marks
    // published.
    void dropUnused();

    // Empties every asset's prefetch and loop start windows; a jump or a stop of the device also forgets where each
    // asset plays, while a publication keeps it (the play position goes on, and trimming and eviction keep guarding
    // the audio around it).
    enum class PlayPositions { keep, forget };
    void resetPrefetchWindows (PlayPositions positions = PlayPositions::forget);
    // Empties every asset's loop start window (the transport loop moved or stopped looping).
    void resetWrapWindows();

    // The asset already open for exactly this full path, or null; its last-use time is refreshed but it is not
    // marked in use, so that inspecting a file never keeps it in memory.
    std::shared_ptr<Asset> findOpen (const juce::String& fullPath);

    // Real-time reads. Audio thread: no lock, no allocation, never blocks.
    // True when the asset is whole or holds a chunk starting at chunkStart.
    static bool hasChunk (const Asset& asset, int64_t chunkStart) noexcept;
    // One interpolated stereo frame at a fractional file position (mono gives the same value on both sides).
    // False when the position lies outside the audio; false with a miss counted when the frames are not resident.
    static bool tryRead (const Asset& asset, double position, float& left, float& right,
                         std::atomic<unsigned long long>* misses) noexcept;

    // A copy of the asset list.
    std::vector<std::shared_ptr<Asset>> snapshotAssets();
    // Releases every asset and sets the total to 0.
    void clear();

    // Holds the store's mutex while it lives, so that the caller sees the assets' bookkeeping and the budget as one
    // state, or changes windows in one hold with what it notes. Never while a file is read, decoded or converted;
    // taken before an asset's lock, never by the audio thread.
    class Hold
    {
    public:
        explicit Hold (Store& store) : guard (store.mutex) {}

    private:
        std::lock_guard<Mutex> guard;
    };

    // Decoded bytes of every asset together. Any thread.
    unsigned long long residentBytes() const noexcept { return residentTotal.load (std::memory_order_acquire); }
    // Real-time reads that found their frames not resident, since the store was made. Any thread.
    unsigned long long misses() const noexcept { return missCount.load (std::memory_order_acquire); }
    // The counter the real-time readers of this store's assets count their misses into (tryRead, FrameReader).
    std::atomic<unsigned long long>* missCounter() noexcept { return &missCount; }
    // Decoded chunk bytes beyond which ensureRange evicts first. Under a Hold.
    int64_t budgetBytes() const noexcept { return budget; }

private:
    friend struct ::SampleStoreTestAccess;

    // Guards the asset list, the assets' bookkeeping and the budget; held only to look and to install, never while a
    // file is read, decoded or converted. Taken before an asset's lock, never by the audio thread.
    Mutex mutex;
    std::vector<std::shared_ptr<Asset>> assets;
    std::atomic<unsigned long long> residentTotal { 0 };
    std::atomic<unsigned long long> missCount { 0 };
    // Decoded chunk bytes beyond which ensureRange evicts first (lowered by tests).
    int64_t budget = defaultBudgetBytes;
    // Assets keep the reader their chunks are decoded with open, at most this many at once (each holds a file open):
    // opening one more closes the reader of the asset used longest ago (lowered by tests).
    int maxOpenChunkReaders = 64;

    // Publishes the asset's resident audio as it now stands for the real-time readers, and frees the snapshots it
    // replaced once no reader holds the asset. Store mutex held, the asset's lock not.
    void republish (Asset& asset);
    void addResident (int64_t bytes) noexcept;
    // Chunk bytes being decoded now, outside the mutex: the budget counts them as resident. Store mutex.
    int64_t decodingBytes = 0;
    void subtractResident (int64_t bytes) noexcept;
    // Makes room for `bytes` more: first whole assets that nothing uses, neither a publication nor the published graph
    // (least recently used first), then, while
    // still over budget, single chunks of assets in use that lie farthest from both where they play and the loop
    // start's window, never one inside that window nor one of `keep` between keepFrom and keepTo. Store mutex held.
    void makeRoom (int64_t bytes, const Asset& keep, int64_t keepFrom, int64_t keepTo);
    void closeIdlestReaderBeyond (int count);
    // Buffers of chunks dropped lately, which the next decodes fill instead of fresh memory (whose every page faults on
    // first touch): as many as the budget has room for beside the resident chunks, and at least spareFloorBytes of
    // them, so that a render that drops and decodes chunks all along touches no fresh memory once the budget is full.
    // Store mutex held for all four.
    static constexpr int64_t spareFloorBytes = 8 * 1024 * 1024;
    std::vector<std::shared_ptr<juce::AudioBuffer<float>>> spareBuffers;
    int64_t spareBytes = 0;
    void keepSpare (Chunk& dropped);
    std::shared_ptr<juce::AudioBuffer<float>> takeSpare (int channels, int64_t frames);
    int64_t spareRoomBytes() const noexcept;
    // Installs `buffer` as the asset's whole audio, dropping its chunks, and keeps the totals right; `alsoUnderLock`
    // runs under the asset's lock with the swap. Store mutex held.
    template <typename Edit>
    void installWhole (Asset& asset, std::shared_ptr<juce::AudioBuffer<float>> buffer, Edit&& alsoUnderLock);
};

} // namespace SampleStore
