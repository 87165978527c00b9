#pragma once
// The one way the program parses JSON from outside: the nesting depth is checked on the raw text first,
// because juce::JSON::parse recurses once per level and a line of "[" characters would overflow the stack.
// And the one way it writes JSON for outside readers: standard JSON text on one line.

#include <JuceHeader.h>

namespace orvantix::JsonSafety
{

// Deepest array/object nesting accepted anywhere in a document.
constexpr int maxNestingDepth = 512;

// True when no point of the text lies deeper than maxDepth arrays and objects (brackets inside strings do
// not count). Linear, no recursion, no allocation.
bool nestingWithinLimit (const char* text, size_t size, int maxDepth = maxNestingDepth);
bool nestingWithinLimit (const juce::String& text, int maxDepth = maxNestingDepth);

enum class ParseResult
{
    ok,
    tooDeep,
    malformed
};

// An integer of a request that lies outside the 64-bit range, kept as the digits it was written with. The parser
// reads such a number as a double (so numeric arguments saturate instead of wrapping); only a top-level
// "requestId" keeps its digits in one of these, so that the reply can echo it unchanged. A value and nothing more
// (a struct): its digits never change once parsed, and the reply reads them as they are.
struct RawJsonNumber final : public juce::ReferenceCountedObject
{
    explicit RawJsonNumber (juce::String digitsIn) : digits (std::move (digitsIn)) {}
    const juce::String digits;
};

// The digits of a value made from a RawJsonNumber, or null.
const RawJsonNumber* rawNumberOf (const juce::var& value);

// Parses `text` into `result` (void unless ok) after the depth check. Integers outside the 64-bit range are read as
// doubles (juce::JSON would wrap them).
ParseResult parse (const juce::String& text, juce::var& result, int maxDepth = maxNestingDepth);

// Parses, giving a void var for malformed or too deeply nested text.
juce::var parseOrVoid (const juce::String& text);

// The value as JSON text on one line, numbers with at most maximumDecimalPlaces decimals. This is
// juce::JSON::toString with the one escape it writes that JSON does not have ("\a" for U+0007, which a
// standard reader refuses) written as "\u0007".
juce::String toJsonText (const juce::var& value, int maximumDecimalPlaces = 15);

// The text as the inside of a JSON string (no quotes), with the same escapes as toJsonText: what a
// writer of its own uses for strings and keys.
juce::String escapeString (const juce::String& text);

} // namespace orvantix::JsonSafety
