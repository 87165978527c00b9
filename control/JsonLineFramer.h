#pragma once
// Cuts a connection's byte stream into request lines: newline-ended, carriage returns dropped, blanks trimmed,
// lines over the size limit refused once their newline arrives, and each line checked for valid UTF-8 (a long line
// may be left for the caller to check where the time it takes holds up no one).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace orvantix
{

class JsonLineFramer
{
public:
    struct Line
    {
        std::string text;        // trimmed bytes; empty when tooLarge
        bool empty = false;      // nothing but spaces and tabs
        bool tooLarge = false;   // longer than maxLineBytes; its bytes were thrown away
        bool invalidUtf8 = false;
        bool utf8Unchecked = false; // longer than uncheckedFromBytes: invalidUtf8 is not set, the caller checks
    };

    static constexpr uint64_t defaultMaxLineBytes = 4194304;

    explicit JsonLineFramer (uint64_t maxLineBytesToUse = defaultMaxLineBytes, uint64_t uncheckedFromBytesToUse = UINT64_MAX)
        : maxLineBytes (maxLineBytesToUse), uncheckedFromBytes (uncheckedFromBytesToUse) {}

    // Frames the bytes of one read, appending every completed line to `out`; bytes after the last newline wait.
    void feed (const char* data, size_t size, std::vector<Line>& out);

    // Drops the unfinished line and any discarding in progress.
    void reset();

    bool hasPartial() const { return ! partial.empty(); }
    bool isDiscarding() const { return discarding; }

    // The UTF-8 rules request lines are held to: overlong two-byte leads, truncated sequences and leads above
    // 0xF4 fail; encoded surrogates pass.
    static bool isValidUtf8 (const std::string& bytes);

private:
    uint64_t maxLineBytes;
    uint64_t uncheckedFromBytes;
    std::string partial;
    bool discarding = false;
};

} // namespace orvantix
