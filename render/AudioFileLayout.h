#pragma once
// Any thread but the audio thread: the bytes in front of the samples of the WAV and AIFF files the program writes.
//
// WAV: "RIFF" (or "RF64" once the file passes 4 GiB), "WAVE", a 28-byte "JUNK" chunk that becomes the "ds64" chunk of
// an RF64 file in place, "fmt " (16 bytes for integer samples; 18 for IEEE float, with a cbSize of 0), "fact" (float
// only: the frame count, which a reader of a non-PCM file looks for), then the "data" chunk. AIFF: "FORM", "AIFF",
// "COMM", then "SSND" with an offset and block size of 0. Samples are little-endian in WAV, big-endian in AIFF; an odd
// count of data bytes is followed by one pad byte. The header's size depends on the format only, never on the length,
// so a file being written can have its header brought up to date in place at any moment.

#include <cstddef>
#include <cstdint>

namespace AudioFileLayout
{

enum class Container : uint8_t { wav, aiff };

struct Format
{
    Container container = Container::wav;
    double rate = 48000.0;
    int channels = 2;
    int bits = 24;   // 16 or 24 integer; 32 is IEEE float (WAV only)

    bool isFloat() const noexcept { return container == Container::wav && bits == 32; }
    int bytesPerSample() const noexcept { return bits / 8; }
    int bytesPerFrame() const noexcept { return channels * bytesPerSample(); }
};

constexpr int maxHeaderBytes = 96;
// The header of an AIFF file must also fit its whole length in 32 bits.
constexpr uint64_t maxAiffDataBytes = 0xFFFFFFFFull - 64;
// The longest stretch writeHeader can skip.
constexpr uint64_t maxSkipBytes = 1u << 20;

// Bytes in front of the first sample.
int headerBytes (const Format& format) noexcept;

// Writes the header of a file holding `frames` frames into out (headerBytes of them). With skipBytes (WAV only, at
// least 16, even and at most maxSkipBytes), the last 8 bytes become the header of a "JUNK" chunk of skipBytes - 8
// bytes, after which the data chunk's own header has to be written (dataChunkHeader): the first frames of a take are
// dropped that way without moving the rest.
void writeHeader (const Format& format, uint64_t frames, uint8_t* out, uint64_t skipBytes = 0) noexcept;
// The 8 bytes of a WAV data chunk's header for `frames` frames.
void dataChunkHeader (const Format& format, uint64_t frames, uint8_t* out) noexcept;

// What a WAV file this program wrote says of itself, read back from its first bytes (the whole file's length given):
// its format and the frames that lie complete between its data chunk's start and the file's end. False for anything
// that is not a WAV of the layout above.
struct Parsed
{
    Format format;
    uint64_t dataOffset = 0;
    uint64_t framesInFile = 0;     // complete frames after the data chunk's start
    uint64_t framesInHeader = 0;   // what the header claims
};
bool parseWav (const uint8_t* bytes, size_t count, uint64_t fileLength, Parsed& out) noexcept;

} // namespace AudioFileLayout
