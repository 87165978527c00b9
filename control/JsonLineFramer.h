#pragma once
// Cuts a connection's byte stream into request lines: newline-ended, carriage returns dropped, blanks trimmed,
// lines over the size limit refused once their newline arrives, and each line checked for valid UTF-8.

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
    };

    static constexpr uint64_t defaultMaxLineBytes = 4194304;

    explicit JsonLineFramer (uint64_t maxLineBytesToUse = defaultMaxLineBytes) : maxLineBytes (maxLineBytesToUse) {}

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
    std::string partial;
    bool discarding = false;
};

} // namespace orvantix
