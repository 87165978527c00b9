#include "control/ControlServer.h"
#include "platform/JsonSafety.h"
#include "platform/LenientJson.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace orvantix
{

namespace
{
// A reply is written into one buffer, numbers with std::to_chars and std::from_chars (neither allocates
// nor depends on the locale), so that writing it costs time in proportion to its length. The text is the one the
// framework's JSON writer gives in its single-line form, with the number forms below.

// The reply's text: one buffer, grown geometrically, written through inline copies (a reply is thousands of appends of
// a few bytes each, and std::string's own appends are calls into the library). Each thread that writes replies
// keeps its buffer, so that a long reply (a full status) is not grown and given back to the system afresh each time.
class ReplyText
{
public:
    void clear() noexcept { used = 0; }
    const char* data() const noexcept { return buffer.data(); }
    size_t size() const noexcept { return used; }
    char back() const noexcept { return buffer[used - 1]; }

    void append (const char* text, size_t length)
    {
        std::memcpy (room (length), text, length);
        used += length;
    }
    void append (size_t count, char c)
    {
        std::memset (room (count), c, count);
        used += count;
    }
    ReplyText& operator+= (char c)
    {
        *room (1) = c;
        ++used;
        return *this;
    }
    template <size_t n>
    ReplyText& operator+= (const char (&literal)[n])
    {
        append (literal, n - 1);
        return *this;
    }

    // A buffer that grew past a few megabytes for one long reply is given back.
    void releaseIfLarge()
    {
        static constexpr size_t keptBytes = 4u << 20;
        if (buffer.size() > keptBytes)
            std::string().swap (buffer);
    }

private:
    char* room (size_t length)
    {
        if (used + length > buffer.size())
            buffer.resize (std::max (used + length, std::max<size_t> (buffer.size() * 2, 4096)));
        return buffer.data() + used;
    }

    std::string buffer;
    size_t used = 0;
};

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

// A float's shortest round-trip form in scientific notation: its text, how many significant digits it has and the
// power of ten of the first, the double nearest it when that was read, and whether the form is also the float
// correctly rounded to that many digits. It is when no other string of as many digits lies as close: when the float
// is nearer to it than half a unit of its last digit (a round-trip text always is when the float's own gap is below
// that unit; otherwise the text is read and the distance measured, with a margin far above the read's error).
struct ShortestFloat
{
    char text[32];
    const char* end = text;
    int digits = 1;
    int power = 0;
    bool read = false;
    double value = 0.0;
    bool rounded = false;

    explicit ShortestFloat (float f)
    {
        end = std::to_chars (text, text + sizeof (text), f, std::chars_format::scientific).ptr;
        int count = 0;
        const char* exponent = text;
        for (; exponent < end && *exponent != 'e'; ++exponent)
            count += (*exponent >= '0' && *exponent <= '9') ? 1 : 0;
        digits = std::max (count, 1);
        if (exponent >= end || std::from_chars (exponent + (exponent[1] == '+' ? 2 : 1), end, power).ec != std::errc())
            return;
        const double unit = powerOfTen (power - digits + 1);
        if (shortestIsRounded (gapAbove (f), unit))
        {
            rounded = true;
            return;
        }
        read = std::from_chars (text, end, value).ec == std::errc();
        rounded = read && std::abs (value - static_cast<double> (f)) < 0.499999 * unit;
    }
};

// A double that is exactly a float was most likely a float in the engine (a gain, a meter): it is written as the
// double nearest the fewest significant digits (correctly rounded) that give that float back, not with the double's
// own tail (0.85, not 0.8500000238418579). The float's shortest round-trip form says how many digits at least.
double asShortFloatIfFloat (double d)
{
    const float f = static_cast<float> (d);
    if (static_cast<double> (f) != d)
        return d;
    const ShortestFloat shortest (f);
    // Nearly always the shortest form is the float correctly rounded to its own digits: it gives the float back by
    // definition and is read once. Otherwise more digits are tried until one gives it back.
    double result = shortest.value;
    if (shortest.rounded && (shortest.read || std::from_chars (shortest.text, shortest.end, result).ec == std::errc()))
        return result;
    char buf[64];
    for (int digits = shortest.digits; digits <= 9; ++digits)
    {
        const auto written = std::to_chars (buf, buf + sizeof (buf) - 1, d, std::chars_format::general, digits);
        float back = 0.0f;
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
void appendText (ReplyText& out, const char* begin, const char* end) { out.append (begin, (size_t) (end - begin)); }

// The framework's text for a double far from 1: 15 decimals in scientific form, then the mantissa's trailing zeros
// (one kept after the point) and the exponent's "+" and leading zeros dropped, as in 1.0e7 and 3.0e-7.
void appendFarFromOne (ReplyText& out, double d)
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

// The text of a float between 1e-5 and 1e6 straight from its shortest form's digits, put in fixed notation: the
// double nearest those digits has them as its own shortest form (no other text of at most nine digits lies that
// close), so the double's road below would write the same. False for the cases that road handles itself.
bool writeFloatNearOne (ReplyText& out, float f)
{
    if (f == 0.0f)
    {
        if (std::signbit (f))
            out += '-';
        out += "0.0";
        return true;
    }
    const ShortestFloat shortest (f);
    const bool atMostOneHundredThousandth = shortest.power < -5 || (shortest.power == -5 && shortest.digits == 1 && shortest.text[f < 0.0f ? 1 : 0] == '1');
    if (! shortest.rounded || shortest.power >= 6 || atMostOneHundredThousandth)
        return false;

    const char* digit = shortest.text;
    if (*digit == '-')
        out += *digit++;
    char digits[16];
    int count = 0;
    for (; digit < shortest.end && *digit != 'e'; ++digit)
        if (*digit != '.')
            digits[count++] = *digit;
    if (shortest.power < 0)
    {
        out += "0.";
        out.append ((size_t) (-shortest.power - 1), '0');
        out.append (digits, (size_t) count);
        return true;
    }
    const int whole = shortest.power + 1;
    if (count <= whole)
    {
        out.append (digits, (size_t) count);
        out.append ((size_t) (whole - count), '0');
        out += ".0";
        return true;
    }
    out.append (digits, (size_t) whole);
    out += '.';
    out.append (digits + whole, (size_t) (count - whole));
    return true;
}

void writeNumber (ReplyText& out, double d)
{
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }
    if (static_cast<double> (static_cast<float> (d)) == d && writeFloatNearOne (out, static_cast<float> (d)))
        return;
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
void writeInteger (ReplyText& out, Integer value)
{
    char buf[24];
    const auto written = std::to_chars (buf, buf + sizeof (buf), value);
    appendText (out, buf, written.ptr);
}

void writeEscapedUnit (ReplyText& out, unsigned int unit)
{
    static constexpr char hex[] = "0123456789abcdef";
    const char escape[] = { '\\', 'u', hex[(unit >> 12) & 15], hex[(unit >> 8) & 15], hex[(unit >> 4) & 15], hex[unit & 15] };
    out.append (escape, sizeof (escape));
}

// Printable ASCII but the quote and the backslash: the bytes a string's text keeps unescaped.
bool writtenAsItStands (char c)
{
    static constexpr auto table = [] {
        std::array<bool, 256> plain {};
        for (int b = 32; b < 127; ++b)
            plain[(size_t) b] = b != '"' && b != '\\';
        return plain;
    }();
    return table[static_cast<unsigned char> (c)];
}

// The inside of a JSON string: quote, backslash and the usual control characters as two-character escapes, every
// other character outside printable ASCII as a \u escape (a pair of them beyond U+FFFF), so that a reply is ASCII.
// The characters are read as the framework reads its own strings.
void writeEscaped (ReplyText& out, juce::CharPointer_UTF8 text)
{
    const char* here = text.getAddress();
    const char* run = here;
    for (;;)
    {
        if (writtenAsItStands (*here))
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

void writeString (ReplyText& out, juce::CharPointer_UTF8 text)
{
    out += '"';
    writeEscaped (out, text);
    out += '"';
}

void writeValue (ReplyText& out, const juce::var& v)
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
    {
        if (static_cast<bool> (v))
            out += "true";
        else
            out += "false";
    }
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
    thread_local ReplyText out;
    out.clear();
    writeValue (out, value);
    // Every character beyond ASCII was escaped, so the text is taken over as it stands.
    juce::String line (juce::CharPointer_UTF8 (out.data()), juce::CharPointer_UTF8 (out.data() + out.size()));
    out.releaseIfLarge();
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

juce::String ControlServer::makeBuilt (const char* key, const juce::var& value, const juce::var& requestId)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", true);
    out->setProperty (key, value);
    if (! requestId.isVoid())
        out->setProperty ("requestId", requestId);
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
