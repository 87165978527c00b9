#pragma once
// Any thread: fixed 64-byte identifier fields that the audio thread reads without allocating.

#include <JuceHeader.h>
#include <cstring>

namespace RtFixedId
{

constexpr int fieldBytes = 64;

// Copies text as UTF-8 into field, cut to whole characters of at most maxBytes bytes,
// zero-terminated with the rest zeroed. maxBytes is at most fieldBytes - 1.
inline void assign (char (&field)[fieldBytes], const char* utf8, int maxBytes = fieldBytes - 1) noexcept
{
    std::memset (field, 0, sizeof (field));
    if (utf8 == nullptr)
        return;
    maxBytes = juce::jlimit (0, fieldBytes - 1, maxBytes);
    int length = 0;
    while (length < maxBytes && utf8[length] != 0)
        ++length;
    // Step back over a cut multi-byte character: continuation bytes are 10xxxxxx.
    if (utf8[length] != 0)
        while (length > 0 && (((unsigned char) utf8[length]) & 0xC0) == 0x80)
            --length;
    std::memcpy (field, utf8, (size_t) length);
}

inline void assign (char (&field)[fieldBytes], const juce::String& text, int maxBytes = fieldBytes - 1)
{
    assign (field, text.toRawUTF8(), maxBytes);
}

// Audio thread: compares without allocating.
inline bool equals (const char (&field)[fieldBytes], const char* text) noexcept
{
    return text != nullptr && std::strncmp (field, text, fieldBytes) == 0;
}

} // namespace RtFixedId
