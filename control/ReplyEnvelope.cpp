#include "control/ControlServer.h"
#include "platform/JsonSafety.h"
#include "platform/LenientJson.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace orvantix
{

namespace
{
// A double that is exactly a float was most likely a float in the engine (a gain, a meter): write the shortest
// digits that give that float back, not the double's own tail (0.85, not 0.8500000238418579).
double asShortFloatIfFloat (double d)
{
    const float f = static_cast<float> (d);
    if (static_cast<double> (f) != d)
        return d;
    char buf[32];
    for (int digits = 1; digits <= 9; ++digits)
    {
        std::snprintf (buf, sizeof (buf), "%.*g", digits, static_cast<double> (f));
        if (std::strtof (buf, nullptr) == f)
            return std::strtod (buf, nullptr);
    }
    return d;
}

// Replies are written into a std::string, which grows geometrically: a juce::String grows by the few bytes each
// append needs, so writing a reply of many small parts took time quadratic in its length.
void append (std::string& out, const juce::String& text) { out += text.toRawUTF8(); }

void writeNumber (std::string& out, double d)
{
    if (! std::isfinite (d))
    {
        out += "null";
        return;
    }
    d = asShortFloatIfFloat (d);
    const double magnitude = std::abs (d);
    if (magnitude >= 1.0e6 || magnitude <= 1.0e-5 || d == static_cast<double> (static_cast<int> (d)))
    {
        append (out, juce::JSON::toString (juce::var (d))); // the framework's own forms ("1.0", exponents)
        return;
    }
    // The fewest decimals that give the value back, and never more than 15.
    char buf[48];
    for (int decimals = 1; decimals <= 15; ++decimals)
    {
        std::snprintf (buf, sizeof (buf), "%.*f", decimals, d);
        if (std::strtod (buf, nullptr) == d)
        {
            out += buf;
            return;
        }
    }
    std::snprintf (buf, sizeof (buf), "%.15f", d);
    auto text = juce::String (buf).trimCharactersAtEnd ("0");
    if (text.endsWithChar ('.'))
        text << '0';
    append (out, text);
}

void writeValue (std::string& out, const juce::var& v)
{
    if (v.isString())
    {
        out += '"';
        append (out, JsonSafety::escapeString (v.toString()));
        out += '"';
    }
    else if (v.isVoid())
        out += "null";
    else if (v.isUndefined())
        out += "undefined";
    else if (v.isBool())
        out += static_cast<bool> (v) ? "true" : "false";
    else if (v.isDouble())
        writeNumber (out, static_cast<double> (v));
    else if (auto* array = v.getArray())
    {
        out += '[';
        for (int i = 0; i < array->size(); ++i)
        {
            if (i > 0)
                out += ", ";
            writeValue (out, array->getReference (i));
        }
        out += ']';
    }
    else if (auto* raw = JsonSafety::rawNumberOf (v))
        append (out, raw->digits);
    else if (auto* written = dynamic_cast<const ControlServer::WrittenJson*> (v.getObject()))
        append (out, written->text);
    else if (auto* object = v.getDynamicObject())
    {
        out += '{';
        auto& properties = object->getProperties();
        for (int i = 0; i < properties.size(); ++i)
        {
            if (i > 0)
                out += ", ";
            out += '"';
            append (out, JsonSafety::escapeString (properties.getName (i).toString()));
            out += "\": ";
            writeValue (out, properties.getValueAt (i));
        }
        out += '}';
    }
    else if (! v.isObject() && ! v.isMethod() && ! v.isBinaryData())
        append (out, v.toString()); // integers
}
} // namespace

juce::String ControlServer::toJsonLine (const juce::var& value)
{
    std::string out;
    out.reserve (256);
    writeValue (out, value);
    return juce::String::fromUTF8 (out.data(), (int) out.size());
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
