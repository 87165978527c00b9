#pragma once
// The one way the program parses JSON from outside: the nesting depth is checked on the raw text first,
// because juce::JSON::parse recurses once per level and a line of "[" characters would overflow the stack.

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

// Parses `text` into `result` (void unless ok) after the depth check.
ParseResult parse (const juce::String& text, juce::var& result, int maxDepth = maxNestingDepth);

// Parses, giving a void var for malformed or too deeply nested text.
juce::var parseOrVoid (const juce::String& text);

} // namespace orvantix::JsonSafety
