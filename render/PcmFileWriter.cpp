/*
 * Encodes float or integer frames into packed PCM bytes, gathers them in memory and appends them
 * to a file whose header is rewritten in place. Each write call checks for room, grows the pending
 * bytes, encodes one channel at a time into the new space and flushes once the limit is reached.
 * The count of bytes that reached the file, header included, is what the frame count in the header
 * is derived from. The first error sticks and refuses further frames, yet a checkpoint or finish
 * still describes what did arrive.
 */
#include "render/PcmFileWriter.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace
{
// The integer code of a sample at `bits` bits: rounded to the nearest step, ties to even, clamped to the depth's
// range, a sample that is not finite as 0. Without branches or library calls, so that a loop of it vectorises: the
// clamp comes first (rounding and clamping to whole steps commute), and adding and taking away 1.5 * 2^52 rounds a
// double of that size to a whole number, ties to even, as nearbyint does.
inline int32_t sampleCode (float sample, double scale, double lo, double hi) noexcept
{
    constexpr double roundingBias = 6755399441055744.0;
    uint32_t bitsOf;
    std::memcpy (&bitsOf, &sample, sizeof (bitsOf));
    bitsOf &= (bitsOf & 0x7f800000u) == 0x7f800000u ? 0u : ~0u;   // infinite or NaN: all bits cleared, so 0
    float x;
    std::memcpy (&x, &bitsOf, sizeof (x));
    // At 16 bits the range is -32768 to 32767, so a sample of 1.0 scales to 32768 and is held at
    // 32767, while -1.0 fits exactly.
    const double v = std::min (std::max ((double) x * scale, lo), hi);
    return (int32_t) ((v + roundingBias) - roundingBias);
}

// One sample's bytes: `bytes` of the code, least significant first unless big-endian.
inline void putSample (uint8_t* out, uint32_t code, int bytes, bool bigEndian) noexcept
{
    // A 3-byte code 0x123456 is stored as 56 34 12, or as 12 34 56 when big-endian.
    for (int i = 0; i < bytes; ++i)
        out[bigEndian ? bytes - 1 - i : i] = (uint8_t) (code >> (8 * i));
}
} // namespace

PcmFileWriter::~PcmFileWriter() { close(); }

bool PcmFileWriter::create (const juce::File& file, const AudioFileLayout::Format& f, size_t bufferBytes, bool exclusive)
{
    close();
    format = f;
    bufferLimit = bufferBytes;
    accepted = 0;
    fileBytes = 0;
    headerSize = (uint64_t) AudioFileLayout::headerBytes (f);
    firstError = 0;
    pending.clear();
    // A block is appended before the limit is checked, so the buffer can pass bufferBytes by one
    // block; the spare 8192 frames spare it a reallocation for blocks up to that size.
    pending.reserve (bufferBytes + 8192 * (size_t) f.bytesPerFrame());

    // Opened without truncating, so that a file another writer holds locked is left as it is.
    fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        return fail (errno);
    if (exclusive && ::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        const int error = errno;
        ::close (fd);
        // Marked closed at once, so that a later close() does not close a descriptor number that
        // may by then belong to another file.
        fd = -1;
        return fail (error);
    }
    // Emptying waits until the lock is held.
    if (::ftruncate (fd, 0) != 0)
        return fail (errno);
    uint8_t header[AudioFileLayout::maxHeaderBytes];
    AudioFileLayout::writeHeader (format, 0, header);
    // The header goes through writeAll so that fileBytes includes it; subtracting headerSize then
    // gives the sample bytes on disk.
    return writeAll (header, (size_t) headerSize);
}

bool PcmFileWriter::fail (int error)
{
    // Later errors are often consequences of the first, so only the first is kept. A cause of 0
    // becomes EIO, since 0 means no failure.
    if (firstError == 0)
        firstError = error != 0 ? error : EIO;
    return false;
}

bool PcmFileWriter::writeAll (const uint8_t* bytes, size_t count)
{
    // The system may take fewer bytes than asked. fileBytes advances with each piece, so it stays
    // right when a later piece fails.
    while (count > 0)
    {
        const auto n = ::write (fd, bytes, count);
        if (n < 0)
        {
            if (errno == EINTR)
                continue;
            return fail (errno);
        }
        if (n == 0)
            return fail (EIO);
        bytes += n;
        count -= (size_t) n;
        fileBytes += (uint64_t) n;
    }
    return true;
}

bool PcmFileWriter::flushPending()
{
    if (pending.empty())
        return true;
    const bool ok = writeAll (pending.data(), pending.size());
    // Cleared after a failure too: part of it may already be in the file, and sending it again
    // would duplicate those frames.
    pending.clear();
    return ok;
}

bool PcmFileWriter::roomFor (int numFrames)
{
    if (fd < 0 || failed())
        return false;
    // Gathered bytes count as well as written ones, so the block that would cross the limit is
    // refused whole, before any of it is accepted.
    if (format.container == AudioFileLayout::Container::aiff
        && fileBytes - headerSize + pending.size() + (uint64_t) numFrames * (uint64_t) format.bytesPerFrame()
               > AudioFileLayout::maxAiffDataBytes)
        return fail (EFBIG);
    return true;
}

void PcmFileWriter::encodeChannel (const float* samples, int stride, int n, int channel)
{
    const int bytes = format.bytesPerSample();
    const int frameBytes = format.bytesPerFrame();
    const bool bigEndian = format.container == AudioFileLayout::Container::aiff;
    // The caller has already grown pending by n frames, and out is this channel's first sample in
    // them. With 16-bit stereo, 100 new frames and a new size of 1000, channel 1 starts at 1000 -
    // 400 + 2 = 602.
    uint8_t* out = pending.data() + pending.size() - (size_t) n * (size_t) frameBytes + (size_t) (channel * bytes);
    if (format.isFloat())
    {
        for (int i = 0; i < n; ++i)
        {
            uint32_t bitsOf;
            // Moved as bits, without arithmetic, so a NaN or an infinity reaches a float file
            // unchanged.
            std::memcpy (&bitsOf, samples + (size_t) i * (size_t) stride, sizeof (bitsOf));
            putSample (out + (size_t) i * (size_t) frameBytes, bitsOf, 4, false);
        }
        return;
    }
    // Scratch space that only grows, kept between calls. Converting into it first leaves the loop
    // below free of byte packing.
    if ((int) codes.size() < n)
        codes.resize ((size_t) n);
    const double scale = (double) (1 << (format.bits - 1));
    const double lo = -scale, hi = scale - 1.0;
    int32_t* __restrict c = codes.data();
    for (int i = 0; i < n; ++i)
        c[i] = sampleCode (samples[(size_t) i * (size_t) stride], scale, lo, hi);
    for (int i = 0; i < n; ++i)
        putSample (out + (size_t) i * (size_t) frameBytes, (uint32_t) c[i], bytes, bigEndian);
}

bool PcmFileWriter::writeFloat (const float* const* channels, int n) { return writeFrames (channels, nullptr, n); }

bool PcmFileWriter::writeInterleaved (const float* frames, int n) { return writeFrames (nullptr, frames, n); }

bool PcmFileWriter::writeFrames (const float* const* channels, const float* interleaved, int n)
{
    // An empty block writes nothing and only reports whether the writer can still take frames.
    if (n <= 0)
        return fd >= 0 && ! failed();
    if (! roomFor (n))
        return false;
    pending.resize (pending.size() + (size_t) n * (size_t) format.bytesPerFrame());
    for (int c = 0; c < format.channels; ++c)
    {
        if (interleaved != nullptr)
            encodeChannel (interleaved + c, format.channels, n, c);
        else
            encodeChannel (channels[c], 1, n, c);
    }
    accepted += (uint64_t) n;
    return pending.size() < bufferLimit || flushPending();
}

bool PcmFileWriter::writeNative (const int* const* channels, int n)
{
    if (n <= 0)
        return fd >= 0 && ! failed();
    if (! roomFor (n))
        return false;
    const int bytes = format.bytesPerSample();
    const int frameBytes = format.bytesPerFrame();
    const bool bigEndian = format.container == AudioFileLayout::Container::aiff;
    // Integers arrive left-justified in 32 bits: at 16 bits, 0x12340000 shifted by 16 gives
    // 0x1234. Float bits fill the whole word and are not shifted.
    const int shift = format.isFloat() ? 0 : 32 - format.bits;
    const size_t start = pending.size();
    pending.resize (start + (size_t) n * (size_t) frameBytes);
    for (int c = 0; c < format.channels; ++c)
    {
        uint8_t* out = pending.data() + start + (size_t) (c * bytes);
        for (int i = 0; i < n; ++i)
            putSample (out + (size_t) i * (size_t) frameBytes, (uint32_t) (channels[c][i] >> shift), bytes, bigEndian);
    }
    accepted += (uint64_t) n;
    return pending.size() < bufferLimit || flushPending();
}

bool PcmFileWriter::writeHeaderInPlace()
{
    uint8_t header[AudioFileLayout::maxHeaderBytes];
    AudioFileLayout::writeHeader (format, framesOnDisk(), header);
    const auto size = (size_t) AudioFileLayout::headerBytes (format);
    for (size_t done = 0; done < size;)
    {
        // pwrite leaves the file position alone, so the next samples are still appended at the
        // end.
        const auto n = ::pwrite (fd, header + done, size - done, (off_t) done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return fail (n < 0 ? errno : EIO);
        done += (size_t) n;
    }
    return true;
}

bool PcmFileWriter::checkpoint (bool sync)
{
    if (fd < 0)
        return false;
    bool ok = flushPending();
    // The sync comes before the header rewrite; the other way round, a crash could leave a header
    // claiming samples that never reached the disk.
    if (sync && ::fdatasync (fd) != 0)
        ok = fail (errno);
    // The header claims only what reached the file, also after a failed write.
    return writeHeaderInPlace() && ok;
}

bool PcmFileWriter::finish()
{
    if (fd < 0)
        return false;
    // The result is not needed here: a failure stays in firstError, and the steps below make a
    // whole file of what arrived.
    flushPending();
    // Bytes beyond the last whole frame are a write cut short: they go, so that the file ends with its data.
    const uint64_t samples = fileBytes > headerSize ? fileBytes - headerSize : 0;
    // With 6-byte frames, 100 sample bytes round down to 96 and the last 4 are cut.
    const uint64_t whole = samples - samples % (uint64_t) format.bytesPerFrame();
    bool complete = true;
    if (whole != samples && ::ftruncate (fd, (off_t) (headerSize + whole)) != 0)
        complete = fail (errno);
    // Set before the header is rewritten, because framesOnDisk() is computed from it.
    fileBytes = headerSize + whole;
    // Chunks are padded to an even length: three mono 24-bit frames make 9 bytes and get one more.
    // The pad stays out of fileBytes, so it is never counted as sample data. An explicit offset is
    // used because the file position may lie past the end after a cut.
    if ((whole & 1) != 0)
    {
        const uint8_t pad = 0;
        const auto n = ::pwrite (fd, &pad, 1, (off_t) fileBytes);
        if (n != 1)
            complete = fail (n < 0 ? errno : EIO);
    }
    complete = writeHeaderInPlace() && complete;
    if (::fsync (fd) != 0)
        fail (errno);
    ::close (fd);
    fd = -1;
    pending.clear();
    return complete;
}

void PcmFileWriter::close()
{
    if (fd >= 0)
        ::close (fd);
    fd = -1;
    // Gathered frames are dropped, not written. The counters and the first error stay readable
    // until the next create().
    pending.clear();
}
