#include "control/ControlServer.h"
#include "platform/LenientJson.h"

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
