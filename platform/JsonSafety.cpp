#include "platform/JsonSafety.h"

#include <cstring>
#include <string>
#include <vector>

namespace orvantix::JsonSafety
{

namespace
{
// Follows a JSON text one character at a time: which characters belong to a string (its quotes included).
class StringTracker
{
public:
    enum class Part { outside, opens, inside, closes };

    Part next (char c) noexcept
    {
        if (! inString)
        {
            inString = c == '"';
            return inString ? Part::opens : Part::outside;
        }
        if (escaped)
            escaped = false;
        else if (c == '\\')
            escaped = true;
        else if (c == '"')
        {
            inString = false;
            return Part::closes;
        }
        return Part::inside;
    }

private:
    bool inString = false, escaped = false;
};
} // namespace

bool nestingWithinLimit (const char* text, size_t size, int maxDepth)
{
    int depth = 0;
    StringTracker strings;

    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        if (strings.next (c) != StringTracker::Part::outside)
            continue;
        if (c == '[' || c == '{')
        {
            if (++depth > maxDepth)
                return false;
        }
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return true;
}

bool nestingWithinLimit (const juce::String& text, int maxDepth)
{
    const char* utf8 = text.toRawUTF8();
    return nestingWithinLimit (utf8, std::strlen (utf8), maxDepth);
}

const RawJsonNumber* rawNumberOf (const juce::var& value)
{
    return dynamic_cast<const RawJsonNumber*> (value.getObject());
}

namespace
{
struct WideInteger
{
    size_t end = 0;      // one past the token's last digit
    bool isRequestId = false;
    juce::String digits; // the token, sign included
};

// True when the integer token (digits only, no sign) lies outside what an int64 holds for its sign.
bool outsideInt64 (const char* digits, size_t count, bool negative)
{
    while (count > 1 && *digits == '0')
    {
        ++digits;
        --count;
    }
    static constexpr const char* maxMagnitude = "9223372036854775807";
    static constexpr const char* minMagnitude = "9223372036854775808";
    if (count != 19)
        return count > 19;
    return std::strncmp (digits, negative ? minMagnitude : maxMagnitude, 19) > 0;
}

// Finds the integer tokens (no fraction, no exponent) that an int64 cannot hold, outside strings. Also notes which
// one is the value of the top-level "requestId" key.
std::vector<WideInteger> findWideIntegers (const char* text, size_t size)
{
    std::vector<WideInteger> found;
    int depth = 0;
    StringTracker strings;
    size_t stringStart = 0;
    bool lastKeyIsRequestId = false, afterColon = false;

    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        const auto part = strings.next (c);
        if (part == StringTracker::Part::opens)
            stringStart = i + 1;
        if (part == StringTracker::Part::closes && depth == 1 && ! afterColon)
            lastKeyIsRequestId = (i - stringStart == 9 && std::strncmp (text + stringStart, "requestId", 9) == 0);
        if (part != StringTracker::Part::outside)
            continue;
        switch (c)
        {
            case '[': case '{': ++depth; afterColon = false; continue;
            case ']': case '}': if (depth > 0) --depth; afterColon = false; continue;
            case ':': afterColon = true; continue;
            case ',': afterColon = false; continue;
            default: break;
        }
        const bool negative = c == '-';
        const size_t first = negative ? i + 1 : i;
        if (first >= size || text[first] < '0' || text[first] > '9')
            continue;
        size_t end = first;
        while (end < size && text[end] >= '0' && text[end] <= '9')
            ++end;
        const bool fractional = end < size && (text[end] == '.' || text[end] == 'e' || text[end] == 'E');
        if (! fractional && outsideInt64 (text + first, end - first, negative))
        {
            // The digits are written back as they came, but for leading zeros, which a JSON number may not have
            // (the parser reads them).
            size_t significant = first;
            while (significant + 1 < end && text[significant] == '0')
                ++significant;
            found.push_back ({ end, depth == 1 && afterColon && lastKeyIsRequestId,
                               juce::String (negative ? "-" : "") + juce::String (text + significant, end - significant) });
        }
        while (end < size && (text[end] == '.' || text[end] == 'e' || text[end] == 'E' || text[end] == '+'
                              || text[end] == '-' || (text[end] >= '0' && text[end] <= '9')))
            ++end;
        i = end - 1;
    }
    return found;
}

int hexValue (const char* p) noexcept
{
    int v = 0;
    for (int i = 0; i < 4; ++i)
    {
        const char c = p[i];
        const int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
        if (d < 0)
            return -1;
        v = v * 16 + d;
    }
    return v;
}

// A character beyond U+FFFF as its four UTF-8 bytes.
void appendUtf8 (std::string& out, uint32_t c)
{
    out += (char) (0xF0 | (c >> 18));
    out += (char) (0x80 | ((c >> 12) & 0x3F));
    out += (char) (0x80 | ((c >> 6) & 0x3F));
    out += (char) (0x80 | (c & 0x3F));
}

// A character beyond U+FFFF is written in JSON as two escapes, a surrogate pair ("\ud83c\udfb8"), which is
// how the program's own writer and most others write it. The JUCE parser reads each escape as a character
// of its own, so such a name would come back as two broken characters. Inside strings, a pair becomes the
// character it stands for; a surrogate escape without its partner is left as it was. Returns false when the
// text has no surrogate pair (nothing to change).
bool joinSurrogateEscapes (const char* text, size_t size, std::string& out)
{
    const auto surrogateAt = [&] (size_t i) {
        // i is the index of a backslash inside a string.
        if (i + 5 >= size || text[i + 1] != 'u')
            return -1;
        const int v = hexValue (text + i + 2);
        return v >= 0xD800 && v <= 0xDFFF ? v : -1;
    };

    bool changed = false;
    StringTracker strings;
    for (size_t i = 0; i < size; ++i)
    {
        const char c = text[i];
        const auto part = strings.next (c);
        if (part != StringTracker::Part::inside || c != '\\')
        {
            if (changed)
                out += c;
            continue;
        }
        const int first = surrogateAt (i);
        const int second = first >= 0 && first <= 0xDBFF && i + 6 < size && text[i + 6] == '\\' ? surrogateAt (i + 6) : -1;
        if (second < 0xDC00)
        {
            // Any other escape, a lone surrogate among them, goes through whole as the parser has always read
            // it, so its second character is never taken for a backslash.
            if (changed)
            {
                out += c;
                if (i + 1 < size)
                    out += text[i + 1];
            }
            if (i + 1 < size)
                strings.next (text[i + 1]);
            ++i;
            continue;
        }
        if (! changed)
        {
            out.assign (text, i);
            changed = true;
        }
        appendUtf8 (out, 0x10000u + (((uint32_t) first - 0xD800u) << 10) + ((uint32_t) second - 0xDC00u));
        // The tracker sees the escapes it skips, so it knows the string goes on after them.
        for (const size_t last = i + 11; i < last;)
            strings.next (text[++i]);
    }
    return changed;
}
} // namespace

namespace
{
// True when every minus sign outside strings starts a number: JSON asks for a digit right after it (the parser
// also lets whitespace come between). JUCE's parser takes the character after a minus as a digit unchecked,
// so "-&1" read as 99, and a minus at the very end made it read past the end of the text.
bool minusSignsStartNumbers (const char* text, size_t size) noexcept
{
    StringTracker strings;
    for (size_t i = 0; i < size; ++i)
    {
        if (strings.next (text[i]) != StringTracker::Part::outside || text[i] != '-')
            continue;
        size_t next = i + 1;
        while (next < size && std::strchr (" \t\r\n\f\v", text[next]) != nullptr)
            ++next;
        if (next >= size || text[next] < '0' || text[next] > '9')
            return false;
    }
    return true;
}
} // namespace

ParseResult parse (const juce::String& text, juce::var& result, int maxDepth)
{
    result = juce::var();
    if (! nestingWithinLimit (text, maxDepth))
        return ParseResult::tooDeep;

    const char* utf8 = text.toRawUTF8();
    size_t size = std::strlen (utf8);
    if (! minusSignsStartNumbers (utf8, size))
        return ParseResult::malformed;
    std::string joined;
    const bool hasSurrogates = std::strstr (utf8, "\\u") != nullptr && joinSurrogateEscapes (utf8, size, joined);
    if (hasSurrogates)
    {
        utf8 = joined.c_str();
        size = joined.size();
    }
    const auto wide = findWideIntegers (utf8, size);

    juce::Result parsed = juce::Result::ok();
    if (wide.empty())
        parsed = juce::JSON::parse (hasSurrogates ? juce::String::fromUTF8 (utf8, (int) size) : text, result);
    else
    {
        // Each wide integer gets a fraction, so that the parser reads it as a double.
        std::string widened;
        widened.reserve (size + 2 * wide.size());
        size_t from = 0;
        for (auto& w : wide)
        {
            widened.append (utf8 + from, w.end - from);
            widened += ".0";
            from = w.end;
        }
        widened.append (utf8 + from, size - from);
        parsed = juce::JSON::parse (juce::String::fromUTF8 (widened.data(), (int) widened.size()), result);
    }
    if (parsed.failed())
    {
        result = juce::var();
        return ParseResult::malformed;
    }
    for (auto& w : wide)
        if (w.isRequestId)
            if (auto* obj = result.getDynamicObject())
                obj->setProperty ("requestId", juce::var (new RawJsonNumber (w.digits)));
    return ParseResult::ok;
}

juce::var parseOrVoid (const juce::String& text)
{
    juce::var v;
    parse (text, v);
    return v;
}

namespace
{
// The framework's JSON text with its one escape that JSON lacks, "\a", written as "\u0007". The
// framework puts backslashes only inside strings, each starting a two-character escape (or a
// six-character one, whose tail holds no backslash), so walking escape by escape finds every "\a".
juce::String withJsonEscapesOnly (const juce::String& text)
{
    if (! text.contains ("\\a"))
        return text;

    const std::string in (text.toRawUTF8());
    std::string out;
    out.reserve (in.size() + 16);
    for (size_t i = 0; i < in.size(); ++i)
    {
        if (in[i] == '\\' && i + 1 < in.size())
        {
            out += in[i + 1] == 'a' ? std::string ("\\u0007") : in.substr (i, 2);
            ++i;
            continue;
        }
        out += in[i];
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
}
} // namespace

juce::String toJsonText (const juce::var& value, int maximumDecimalPlaces)
{
    return withJsonEscapesOnly (juce::JSON::toString (value, true, maximumDecimalPlaces));
}

juce::String escapeString (const juce::String& text)
{
    return withJsonEscapesOnly (juce::JSON::escapeString (text));
}

} // namespace orvantix::JsonSafety
