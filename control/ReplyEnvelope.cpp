#include "control/ControlServer.h"

namespace orvantix
{

namespace
{
juce::String toLine (const juce::var& object) { return juce::JSON::toString (object, true, 15); }
} // namespace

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
    return toLine (reply);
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
    return toLine (reply);
}

juce::String ControlServer::makeBuilt (const char* key, const juce::var& value)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", true);
    out->setProperty (key, value);
    return toLine (reply);
}

//==============================================================================
bool CommandRequest::has (const juce::Identifier& key) const
{
    auto* obj = request.getDynamicObject();
    return obj != nullptr && obj->hasProperty (key);
}

juce::var CommandRequest::value (const juce::Identifier& key) const
{
    auto* obj = request.getDynamicObject();
    return obj != nullptr ? obj->getProperty (key) : juce::var();
}

juce::var CommandRequest::arrayCopy (const juce::Identifier& key) const
{
    const auto v = value (key);
    return v.isArray() ? v.clone() : juce::var (juce::Array<juce::var>());
}

int CommandRequest::integer (const juce::Identifier& key) const
{
    const auto v = value (key);
    if (v.isDouble())
    {
        const double d = (double) v;
        if (! std::isfinite (d))
            return 0;
        return (int) juce::jlimit ((double) std::numeric_limits<int>::min(), (double) std::numeric_limits<int>::max(), std::trunc (d));
    }
    return (int) v;
}

juce::int64 CommandRequest::integer64 (const juce::Identifier& key) const
{
    const auto v = value (key);
    if (v.isDouble())
    {
        const double d = (double) v;
        if (! std::isfinite (d))
            return 0;
        return (juce::int64) juce::jlimit (-9.2e18, 9.2e18, std::trunc (d));
    }
    return (juce::int64) v;
}

juce::String CommandRequest::ok (const juce::var& payload) const { return ControlServer::makeOk (payload, requestId); }

juce::String CommandRequest::fail (const juce::String& error, const juce::String& code) const
{
    return ControlServer::makeFail (error, requestId, code);
}

} // namespace orvantix
