/*
 * Turns a format and a frame count into the exact header bytes of a WAV or AIFF file, and reads
 * such a WAV header back, working in memory without opening a file. Both directions rest on one
 * fixed chunk order, so parseWav finds fields at known offsets instead of walking the chunks.
 * headerBytes gives the size they share, and needsRf64 decides whether a WAV's size fields hold
 * real numbers or point to ds64. Changing a chunk therefore means changing the constants,
 * headerBytes, writeHeader and parseWav together.
 */
#include "render/AudioFileLayout.h"

#include <cmath>
#include <cstring>

namespace AudioFileLayout
{
namespace
{
constexpr int riffHeader = 12;
constexpr int junkChunk = 8 + 28;
constexpr int fmtOffset = riffHeader + junkChunk;
constexpr uint32_t sizeInDs64 = 0xFFFFFFFFu;

struct Cursor
{
    uint8_t* at;
    bool bigEndian;

    void tag (const char* fourChars) { std::memcpy (at, fourChars, 4); at += 4; }
    void u16 (uint32_t v) { put (v, 2); }
    void u32 (uint32_t v) { put (v, 4); }
    void u64 (uint64_t v) { put (v, 8); }
    void zeros (int n) { std::memset (at, 0, (size_t) n); at += n; }
    void put (uint64_t v, int bytes)
    {
        // i counts from the lowest byte and big-endian order mirrors the index: 0x1234 in two
        // bytes is stored as 12 34, or as 34 12 in little-endian.
        for (int i = 0; i < bytes; ++i)
            at[bigEndian ? bytes - 1 - i : i] = (uint8_t) (v >> (8 * i));
        at += bytes;
    }
};

uint64_t readLE (const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// The 80-bit extended number AIFF stores its rate in: sign, 15-bit exponent, 64-bit mantissa with its leading 1.
void extended (double value, uint8_t* out)
{
    std::memset (out, 0, 10);
    if (! (value > 0.0) || ! std::isfinite (value))
        return;
    int exponent = 0;
    const double fraction = std::frexp (value, &exponent);   // value = fraction x 2^exponent, fraction in [0.5, 1)
    const auto mantissa = (uint64_t) std::ldexp (fraction, 64);
    // frexp keeps the fraction below 1 while the format has a leading 1, hence the minus 1. 48000
    // is 0.732421875 x 2^16, so the exponent field is 16383 + 15 = 0x400E and the mantissa starts
    // with BB 80.
    const int biased = 16383 + exponent - 1;
    out[0] = (uint8_t) ((biased >> 8) & 0x7F);
    out[1] = (uint8_t) (biased & 0xFF);
    for (int i = 0; i < 8; ++i)
        out[2 + i] = (uint8_t) (mantissa >> (56 - 8 * i));
}

uint64_t dataBytesOf (const Format& f, uint64_t frames) { return frames * (uint64_t) f.bytesPerFrame(); }

// A WAV file becomes RF64 by its data alone, with room to spare for the header and a skipped stretch.
bool needsRf64 (uint64_t dataBytes) { return dataBytes > 0xFFFFFFFFull - maxSkipBytes - 0x1000; }
} // namespace

int headerBytes (const Format& f) noexcept
{
    if (f.container == Container::aiff)
        return 54;
    // 48 + 8 + 16 + 8 = 80 for integer samples; float has 2 more fmt bytes and a 12-byte fact
    // chunk, 94 in all.
    return fmtOffset + 8 + (f.isFloat() ? 18 + 12 : 16) + 8;
}

void dataChunkHeader (const Format& f, uint64_t frames, uint8_t* out) noexcept
{
    const uint64_t data = dataBytesOf (f, frames);
    Cursor c { out, false };
    c.tag ("data");
    c.u32 (needsRf64 (data) ? sizeInDs64 : (uint32_t) data);
}

void writeHeader (const Format& f, uint64_t frames, uint8_t* out, uint64_t skipBytes) noexcept
{
    const uint64_t data = dataBytesOf (f, frames);
    const uint64_t pad = data & 1;
    if (f.container == Container::aiff)
    {
        Cursor c { out, true };
        c.tag ("FORM");
        // FORM counts all that follows its own 8 bytes, the pad byte included, while SSND's size
        // below leaves the pad out. Both are cut to 32 bits, so the data has to stay within
        // maxAiffDataBytes.
        c.u32 ((uint32_t) (4 + 26 + 16 + data + pad));
        c.tag ("AIFF");
        c.tag ("COMM");
        c.u32 (18);
        c.u16 ((uint32_t) f.channels);
        c.u32 ((uint32_t) frames);
        c.u16 ((uint32_t) f.bits);
        extended (f.rate, c.at);
        c.at += 10;
        c.tag ("SSND");
        c.u32 ((uint32_t) (8 + data));
        c.u32 (0);
        c.u32 (0);
        return;
    }

    const int header = headerBytes (f);
    // One 24-bit mono frame gives 80 - 8 + 0 + 3 + 1 = 76.
    const uint64_t riffSize = (uint64_t) header - 8 + skipBytes + data + pad;
    const bool rf64 = needsRf64 (data);
    Cursor c { out, false };
    c.tag (rf64 ? "RF64" : "RIFF");
    c.u32 (rf64 ? sizeInDs64 : (uint32_t) riffSize);
    c.tag ("WAVE");
    if (rf64)
    {
        c.tag ("ds64");
        c.u32 (28);
        c.u64 (riffSize);
        c.u64 (data);
        c.u64 (frames);
        c.u32 (0);   // no table
    }
    else
    {
        c.tag ("JUNK");
        c.u32 (28);
        c.zeros (28);
    }
    const int blockAlign = f.bytesPerFrame();
    c.tag ("fmt ");
    c.u32 (f.isFloat() ? 18 : 16);
    c.u16 (f.isFloat() ? 3 : 1);
    c.u16 ((uint32_t) f.channels);
    c.u32 ((uint32_t) std::lround (f.rate));
    c.u32 ((uint32_t) std::lround (f.rate * blockAlign));
    c.u16 ((uint32_t) blockAlign);
    c.u16 ((uint32_t) f.bits);
    if (f.isFloat())
    {
        c.u16 (0);   // cbSize: no extension
        c.tag ("fact");
        c.u32 (4);
        c.u32 (frames > 0xFFFFFFFFull ? sizeInDs64 : (uint32_t) frames);
    }
    if (skipBytes >= 8)
    {
        // With skipBytes 16 this chunk holds 8 bytes, the data header goes at header + 8 and the
        // samples start at header + 16.
        c.tag ("JUNK");
        c.u32 ((uint32_t) (skipBytes - 8));
    }
    else
    {
        dataChunkHeader (f, frames, c.at);
    }
}

bool parseWav (const uint8_t* b, size_t count, uint64_t fileLength, Parsed& out) noexcept
{
    // The 72 bytes asked for reach the end of the 16 fmt bytes read below; testing count first
    // keeps the comparisons inside the buffer.
    if (count < (size_t) fmtOffset + 24 || (std::memcmp (b, "RIFF", 4) != 0 && std::memcmp (b, "RF64", 4) != 0)
        || std::memcmp (b + 8, "WAVE", 4) != 0 || (std::memcmp (b + 12, "JUNK", 4) != 0 && std::memcmp (b + 12, "ds64", 4) != 0)
        || readLE (b + 16, 4) != 28 || std::memcmp (b + fmtOffset, "fmt ", 4) != 0)
        return false;
    const auto* fmt = b + fmtOffset + 8;
    const auto tag = readLE (fmt, 2);
    Format f;
    f.container = Container::wav;
    f.channels = (int) readLE (fmt + 2, 2);
    f.rate = (double) readLE (fmt + 4, 4);
    f.bits = (int) readLE (fmt + 14, 2);
    // Has to come before headerBytes and the divisions below: it rules out a frame of 0 bytes.
    const bool shapeOk = f.channels >= 1 && f.channels <= 2 && f.rate > 0.0
                      && ((tag == 1 && (f.bits == 16 || f.bits == 24)) || (tag == 3 && f.bits == 32));
    if (! shapeOk)
        return false;
    const int header = headerBytes (f);
    // A file with a skipped stretch has "JUNK" at this place and is refused.
    if (count < (size_t) header || std::memcmp (b + header - 8, "data", 4) != 0 || fileLength < (uint64_t) header)
        return false;
    out.format = f;
    out.dataOffset = (uint64_t) header;
    // Integer division drops a partial frame and a pad byte: 10 bytes of 24-bit mono are 3 frames.
    out.framesInFile = (fileLength - (uint64_t) header) / (uint64_t) f.bytesPerFrame();
    const uint64_t claimed = readLE (b + header - 4, 4);
    // The 64-bit data size counts only when the 32-bit field is full and the chunk is ds64; it
    // lies at 28, behind the 64-bit RIFF size.
    out.framesInHeader = (claimed == sizeInDs64 && std::memcmp (b + 12, "ds64", 4) == 0 ? readLE (b + 20 + 8, 8) : claimed)
                       / (uint64_t) f.bytesPerFrame();
    return true;
}

} // namespace AudioFileLayout
