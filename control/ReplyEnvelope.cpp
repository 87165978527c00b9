#include "control/ControlServer.h"
#include "platform/JsonSafety.h"
#include "platform/LenientJson.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace orvantix
{

namespace
{
// A reply is written into one reserved std::string, numbers with std::to_chars and std::from_chars (neither allocates
// nor depends on the locale), so that writing it costs time in proportion to its length. The text is the one the
// framework's JSON writer gives in its single-line form, with the number forms below.

// The gap from |v| to the next value of its type away from zero: a text that reads back as v is at most half of it
// away from v. Exact, as a double.
template <typename Float>
double gapAbove (Float v)
{
    const Float magnitude = std::abs (v);
    return static_cast<double> (std::nextafter (magnitude, std::numeric_limits<Float>::infinity())) - static_cast<double> (magnitude);
}

// 10^k for k in [-64, 63], to within a unit in the last place (enough to compare against with a margin).
double powerOfTen (int k)
{
    static const auto table = [] {
        std::array<double, 128> powers {};
        for (int i = 0; i < 128; ++i)
            powers[(size_t) i] = std::pow (10.0, i - 64);
        return powers;
    }();
    return table[(size_t) std::clamp (k + 64, 0, 127)];
}

// True when the shortest round-trip text of a value is also its correctly rounded text at the same last digit, whose
// place is worth `unit`: then the shortest form is what rounding to that digit gives. It is when the value's gap is
// below the unit (a round-trip text lies within half a gap, so within half a unit: the one digit string that close).
bool shortestIsRounded (double gap, double unit) { return gap < 0.999 * unit; }

// A double that is exactly a float was most likely a float in the engine (a gain, a meter): it is written as the
// double nearest the fewest significant digits (correctly rounded) that give that float back, not with the double's
// own tail (0.85, not 0.8500000238418579). The float's shortest round-trip form says how many digits at least.
double asShortFloatIfFloat (double d)
{
    const float f = static_cast<float> (d);
    if (static_cast<double> (f) != d)
        return d;
    char buf[64];
    const auto shortestEnd = std::to_chars (buf, buf + sizeof (buf) - 1, f, std::chars_format::scientific).ptr;
    int digits = 0;
    const char* exponent = buf;
    for (; exponent < shortestEnd && *exponent != 'e'; ++exponent)
        digits += (*exponent >= '0' && *exponent <= '9') ? 1 : 0;
    digits = std::max (digits, 1);

    // Nearly always the shortest form is the float correctly rounded to its own digits: it gives the float back by
    // definition and is read once. Otherwise more digits are tried until one gives it back.
    int power = 0;
    if (exponent < shortestEnd && std::from_chars (exponent + (exponent[1] == '+' ? 2 : 1), shortestEnd, power).ec == std::errc()
        && shortestIsRounded (gapAbove (f), powerOfTen (power - digits + 1)))
    {
        double result = 0.0;
        if (std::from_chars (buf, shortestEnd, result).ec == std::errc())
            return result;
    }
    for (; digits <= 9; ++digits)
    {
        const auto written = std::to_chars (buf, buf + sizeof (buf) - 1, d, std::chars_format::general, digits);
        float back = 0.0f;
        double result = 0.0;
        if (std::from_chars (buf, written.ptr, back).ec != std::errc() || std::from_chars (buf, written.ptr, result).ec != std::errc())
        {
            // Out of range for the fast reader (a subnormal float): the C library reads it.
            *written.ptr = 0;
            back = std::strtof (buf, nullptr);
            result = std::strtod (buf, nullptr);
        }
        if (back == f)
            return result;
    }
    return d;
}

// The characters from begin to end. (std::string's own append of two pointers takes the road of a general replace.)
void appendText (std::string& out, const char* begin, const char* end) { out.append (begin, (size_t) (end - begin)); }

// The framework's text for a double far from 1: 15 decimals in scientific form, then the mantissa's trailing zeros
// (one kept after the point) and the exponent's "+" and leading zeros dropped, as in 1.0e7 and 3.0e-7.
void appendFarFromOne (std::string& out, double d)
{
    char buf[64];
    const auto written = std::to_chars (buf, buf + sizeof (buf), d, std::chars_format::scientific, 15);
    const char* const start = buf;
    const char* const end = written.ptr;
    const char* trimStart = end;
    const char* trimEnd = trimStart;
    const char* exponentTrimStart = end;
    const char* exponentTrimEnd = exponentTrimStart;
    char currentChar = 0;

    for (const char* c = end - 1; c > start; --c)
    {
        currentChar = *c;
        if (currentChar == '0' && c + 1 == trimStart)
        {
            --trimStart;
        }
        else if (currentChar == '.')
        {
            if (trimStart == c + 1 && trimStart != end && *trimStart == '0')
                ++trimStart;
            break;
        }
        else if (currentChar == 'e' || currentChar == 'E')
        {
            const char* next = c + 1;
            if (next != end)
            {
                if (*next == '-')
                    ++next;
                exponentTrimStart = next;
                if (next != end && *next == '+')
                    ++next;
                exponentTrimEnd = next;
            }
            while (next != end && *next++ == '0')
                exponentTrimEnd = next;
            if (exponentTrimEnd == end)
                exponentTrimStart = c;
            trimStart = c;
            trimEnd = trimStart;
        }
    }

    if ((trimStart != trimEnd && currentChar == '.') || exponentTrimStart != exponentTrimEnd)
    {
        if (trimStart == trimEnd)
        {
            appendText (out, start, exponentTrimStart);
            appendText (out, exponentTrimEnd, end);
        }
        else if (exponentTrimStart == exponentTrimEnd)
        {
            appendText (out, start, trimStart);
            appendText (out, trimEnd, end);
        }
        else if (trimEnd == exponentTrimStart)
        {
            appendText (out, start, trimStart);
            appendText (out, exponentTrimEnd, end);
        }
        else
        {
            appendText (out, start, trimStart);
            appendText (out, trimEnd, exponentTrimStart);
            appendText (out, exponentTrimEnd, end);
        }
        return;
    }
    appendText (out, start, end);
}

void writeNumber (std::string& out, double d)
{
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }
    d = asShortFloatIfFloat (d);
    char buf[64];
    const double magnitude = std::abs (d);
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5)
    {
        appendFarFromOne (out, d);
        return;
    }
    if (d == static_cast<double> (static_cast<int> (d)))
    {
        const auto written = std::to_chars (buf, buf + sizeof (buf), d, std::chars_format::fixed, 1); // "120.0"
        appendText (out, buf, written.ptr);
        return;
    }
    // The fewest decimals that give the value back (correctly rounded), and never more than 15. None fewer than the
    // shortest round-trip form has can; nearly always that form is itself the correctly rounded one, and gives the
    // value back by definition.
    const auto shortest = std::to_chars (buf, buf + sizeof (buf), d, std::chars_format::fixed);
    const char* point = std::find (buf, shortest.ptr, '.');
    const int fewest = point == shortest.ptr ? 1 : std::max (1, (int) (shortest.ptr - point - 1));
    if (fewest <= 15 && shortestIsRounded (gapAbove (d), powerOfTen (-fewest)))
    {
        appendText (out, buf, shortest.ptr);
        return;
    }
    for (int decimals = fewest; decimals <= 15; ++decimals)
    {
        const auto written = std::to_chars (buf, buf + sizeof (buf), d, std::chars_format::fixed, decimals);
        double back = 0.0;
        if (std::from_chars (buf, written.ptr, back).ec == std::errc() && back == d)
        {
            appendText (out, buf, written.ptr);
            return;
        }
    }
    auto written = std::to_chars (buf, buf + sizeof (buf), d, std::chars_format::fixed, 15);
    while (written.ptr > buf && written.ptr[-1] == '0')
        --written.ptr;
    appendText (out, buf, written.ptr);
    if (out.back() == '.')
        out += '0';
}

template <typename Integer>
void writeInteger (std::string& out, Integer value)
{
    char buf[24];
    const auto written = std::to_chars (buf, buf + sizeof (buf), value);
    appendText (out, buf, written.ptr);
}

void writeEscapedUnit (std::string& out, unsigned int unit)
{
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[] = { '\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15] };
    out.append (escape, sizeof (escape));
}

// The inside of a JSON string: quote, backslash and the usual control characters as two-character escapes, every
// other character outside printable ASCII as a \u escape (a pair of them beyond U+FFFF), so that a reply is ASCII.
// The characters are read as the framework reads its own strings.
void writeEscaped (std::string& out, juce::CharPointer_UTF8 text)
{
    const char* here = text.getAddress();
    const char* run = here;
    for (;;)
    {
        const auto byte = static_cast<unsigned char> (*here);
        if (byte >= 32 && byte < 127 && byte != '"' && byte != '\\')
        {
            ++here;
            continue;
        }
        appendText (out, run, here);
        juce::CharPointer_UTF8 character (here);
        const auto c = character.getAndAdvance();
        here = character.getAddress();
        switch (c)
        {
            case 0: return;
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            case '\n': out += "\\n"; break;
            default:
                if (c >= 0x10000)
                {
                    // As the framework forms UTF-16 pairs, also for the values past U+10FFFF that bad UTF-8 decodes to.
                    const auto v = (unsigned int) c - 0x10000u;
                    writeEscapedUnit (out, (juce::uint16) (0xd800u + (v >> 10)));
                    writeEscapedUnit (out, (juce::uint16) (0xdc00u + (v & 0x3ffu)));
                }
                else
                {
                    writeEscapedUnit (out, (unsigned int) c); // U+0007 too: JSON has no "\a"
                }
                break;
        }
        run = here;
    }
}

void writeString (std::string& out, juce::CharPointer_UTF8 text)
{
    out += '"';
    writeEscaped (out, text);
    out += '"';
}

void writeValue (std::string& out, const juce::var& v)
{
    // The kinds a report is made of first, each told by one call; objects last, the plain object before the rarer
    // kinds of pre-written text.
    if (v.isDouble())
        writeNumber (out, static_cast<double> (v));
    else if (v.isString())
        writeString (out, v.toString().getCharPointer());
    else if (v.isInt())
        writeInteger (out, static_cast<int> (v));
    else if (v.isInt64())
        writeInteger (out, static_cast<juce::int64> (v));
    else if (v.isBool())
        out += static_cast<bool> (v) ? "true" : "false";
    else if (v.isVoid())
        out += "null";
    else if (v.isUndefined())
        out += "undefined";
    else if (auto* array = v.getArray())
    {
        out += '[';
        bool first = true;
        for (const auto& element : *array)
        {
            if (! first)
                out += ", ";
            first = false;
            writeValue (out, element);
        }
        out += ']';
    }
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        bool first = true;
        for (const auto& property : object->getProperties())
        {
            if (! first)
                out += ", ";
            first = false;
            writeString (out, property.name.getCharPointer());
            out += ": ";
            writeValue (out, property.value);
        }
        out += '}';
    }
    else if (auto* raw = JsonSafety::rawNumberOf (v))
        out.append (raw->digits.toRawUTF8(), raw->digits.getNumBytesAsUTF8());
    else if (auto* written = dynamic_cast<const ControlServer::WrittenJson*> (v.getObject()))
        out.append (written->text.toRawUTF8(), written->text.getNumBytesAsUTF8());
}
} // namespace

juce::String ControlServer::toJsonLine (const juce::var& value)
{
    // Each thread that writes replies keeps its buffer, so that a long reply (a full status) is not grown and given
    // back to the system afresh every time; one that grew past a few megabytes is released after use.
    static constexpr size_t keptBytes = 4u << 20;
    thread_local std::string out;
    out.clear();
    writeValue (out, value);
    // Every character beyond ASCII was escaped, so the text is taken over as it stands.
    juce::String line (juce::CharPointer_UTF8 (out.data()), juce::CharPointer_UTF8 (out.data() + out.size()));
    if (out.capacity() > keptBytes)
        std::string().swap (out);
    return line;
}

juce::String ControlServer::makeOk (const juce::var& payload, const juce::var& requestId)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", true);
    if (auto* p = payload.getDynamicObject())
        for (auto& prop : p->getProperties())
            out->setProperty (prop.name, prop.value);
    if (! requestId.isVoid())
        out->setProperty ("requestId", requestId);
    return toJsonLine (reply);
}

juce::String ControlServer::makeFail (const juce::String& error, const juce::var& requestId, const juce::String& code)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", false);
    out->setProperty ("error", error);
    if (code.isNotEmpty())
        out->setProperty ("code", code);
    if (! requestId.isVoid())
        out->setProperty ("requestId", requestId);
    return toJsonLine (reply);
}

juce::String ControlServer::makeBuilt (const char* key, const juce::var& value)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", true);
    out->setProperty (key, value);
    return toJsonLine (reply);
}

//==============================================================================
bool CommandRequest::has (const juce::Identifier& key) const
{
    auto* obj = LenientJson::object (request);
    return obj != nullptr && LenientJson::has (*obj, key);
}

juce::var CommandRequest::value (const juce::Identifier& key) const
{
    auto* obj = LenientJson::object (request);
    return obj != nullptr ? LenientJson::get (*obj, key) : juce::var();
}

juce::var CommandRequest::arrayCopy (const juce::Identifier& key) const
{
    const auto v = value (key);
    return v.isArray() ? v.clone() : juce::var (juce::Array<juce::var>());
}

juce::String CommandRequest::ok (const juce::var& payload) const { return ControlServer::makeOk (payload, requestId); }

juce::String CommandRequest::fail (const juce::String& error, const juce::String& code) const
{
    return ControlServer::makeFail (error, requestId, code);
}

} // namespace orvantix
