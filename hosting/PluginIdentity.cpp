#include "hosting/PluginIdentity.h"

namespace
{
constexpr juce::int64 maxModuleInfoBytes = 1024 * 1024;

bool isBlank (juce::juce_wchar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool isHexCid (const juce::String& cid)
{
    if (cid.length() != 32)
        return false;
    for (auto p = cid.getCharPointer(); ! p.isEmpty(); ++p)
        if (! juce::CharacterFunctions::isDigit (*p) && ! ((*p >= 'a' && *p <= 'f') || (*p >= 'A' && *p <= 'F')))
            return false;
    return true;
}

juce::File findModuleInfo (const juce::File& bundle)
{
    for (auto* sub : { "Contents/moduleinfo.json", "Contents/Resources/moduleinfo.json" })
    {
        auto f = bundle.getChildFile (sub);
        if (f.existsAsFile())
            return f;
    }
    return {};
}
} // namespace

juce::String PluginIdentity::relaxModuleInfoText (const juce::String& text)
{
    juce::Array<juce::juce_wchar> in;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        in.add (*p);

    juce::String out;
    out.preallocateBytes ((size_t) text.getNumBytesAsUTF8());
    const int n = in.size();
    bool inString = false;

    for (int i = 0; i < n; ++i)
    {
        const auto c = in[i];
        if (inString)
        {
            out += juce::String::charToString (c);
            if (c == '\\' && i + 1 < n)
                out += juce::String::charToString (in[++i]);
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
        {
            inString = true;
            out += juce::String::charToString (c);
        }
        else if (c == '/' && i + 1 < n && in[i + 1] == '*')
        {
            int j = i + 2;
            while (j + 1 < n && ! (in[j] == '*' && in[j + 1] == '/'))
                ++j;
            i = (j + 1 < n) ? j + 1 : n;
        }
        else if (c == '/' && i + 1 < n && in[i + 1] == '/')
        {
            int j = i + 2;
            while (j < n && in[j] != '\n')
                ++j;
            out += "\n";
            i = j; // the line break itself is the one kept above
        }
        else if (c == ',')
        {
            int j = i + 1;
            while (j < n && isBlank (in[j]))
                ++j;
            if (! (j < n && (in[j] == ']' || in[j] == '}')))
                out += ",";
        }
        else
        {
            out += juce::String::charToString (c);
        }
    }
    return out;
}

PluginIdentity PluginIdentity::readVst3ModuleInfo (const juce::File& bundle, const juce::String& wantedName)
{
    PluginIdentity identity;
    const auto file = findModuleInfo (bundle);
    if (file == juce::File())
        return identity;

    const auto size = file.getSize();
    if (size < 1 || size > maxModuleInfoBytes)
        return identity;

    const auto root = juce::JSON::parse (relaxModuleInfoText (file.loadFileAsString()));
    if (! root.isObject())
        return identity;

    const auto factoryInfo = root.getProperty ("Factory Info", {});
    const auto factoryVendor = factoryInfo.isObject() ? factoryInfo.getProperty ("Vendor", {}).toString().trim() : juce::String();
    const auto moduleVersion = root.getProperty ("Version", {}).toString().trim();

    const auto classes = root.getProperty ("Classes", {});
    if (! classes.isArray())
        return identity;

    const auto wanted = wantedName.trim();
    juce::var chosen, firstAudio;
    for (const auto& cls : *classes.getArray())
    {
        if (! cls.isObject() || ! cls.getProperty ("Category", {}).toString().equalsIgnoreCase ("Audio Module Class"))
            continue;
        if (firstAudio.isVoid())
            firstAudio = cls;
        if (wanted.isNotEmpty() && wanted == cls.getProperty ("Name", {}).toString().trim())
        {
            chosen = cls;
            break;
        }
    }
    if (chosen.isVoid())
        chosen = firstAudio;
    if (chosen.isVoid())
        return identity;

    const auto cid = chosen.getProperty ("CID", {}).toString().trim();
    if (! isHexCid (cid))
        return identity;

    identity.classId = "vst3:" + cid.toLowerCase();
    identity.vendor = chosen.getProperty ("Vendor", {}).toString().trim();
    if (identity.vendor.isEmpty())
        identity.vendor = factoryVendor;
    identity.version = chosen.getProperty ("Version", {}).toString().trim();
    if (identity.version.isEmpty())
        identity.version = moduleVersion;
    return identity;
}
