#include "platform/JsonSafety.h"

namespace orvantix::JsonSafety
{

bool nestingWithinLimit (const char* text, size_t size, int maxDepth)
{
    int depth = 0;
    bool inString = false;
    bool escaped = false;

    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        switch (c)
        {
            case '"': inString = true; break;
            case '[':
            case '{':
                if (++depth > maxDepth)
                    return false;
                break;
            case ']':
            case '}':
                if (depth > 0)
                    --depth;
                break;
            default: break;
        }
    }
    return true;
}

bool nestingWithinLimit (const juce::String& text, int maxDepth)
{
    const char* utf8 = text.toRawUTF8();
    return nestingWithinLimit (utf8, std::strlen (utf8), maxDepth);
}

ParseResult parse (const juce::String& text, juce::var& result, int maxDepth)
{
    result = juce::var();
    if (! nestingWithinLimit (text, maxDepth))
        return ParseResult::tooDeep;
    if (juce::JSON::parse (text, result).failed())
    {
        result = juce::var();
        return ParseResult::malformed;
    }
    return ParseResult::ok;
}

juce::var parseOrVoid (const juce::String& text)
{
    juce::var v;
    parse (text, v);
    return v;
}

} // namespace orvantix::JsonSafety
