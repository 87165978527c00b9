/*
 * Gives a plug-in bundle an identity by reading its module information file, without loading its
 * code. The file is located inside the bundle, its text is relaxed towards plain JSON and parsed,
 * and one audio class is picked to supply the class id, vendor and version. A step that fails
 * returns the still empty identity, so an empty classId is the one sign of failure a caller has to
 * test. Nothing is shared between calls.
 */
#include "hosting/PluginIdentity.h"
#include "platform/JsonSafety.h"

namespace
{
constexpr juce::int64 maxModuleInfoBytes = 1024 * 1024;

bool isBlank (juce::juce_wchar c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Exactly 32 hex digits in either case; an id written with dashes or braces is refused.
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
    // Every marker is ASCII, so the UTF-8 bytes can be scanned directly.
    const std::string in (text.toRawUTF8());
    const size_t n = in.size();
    std::string out;
    out.reserve (n);
    bool inString = false;

    for (size_t i = 0; i < n; ++i)
    {
        const char c = in[i];
        // Inside a string the text is copied as it stands, and a backslash takes the next
        // character with it, so the escaped quote in "a\"b" does not end the string.
        if (inString)
        {
            out += c;
            if (c == '\\' && i + 1 < n)
                out += in[++i];
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
        {
            inString = true;
            out += c;
        }
        else if (c == '/' && i + 1 < n && in[i + 1] == '*')
        {
            const auto close = in.find ("*/", i + 2);
            i = close == std::string::npos ? n : close + 1;
        }
        else if (c == '/' && i + 1 < n && in[i + 1] == '/')
        {
            const auto eol = in.find ('\n', i + 2);
            out += '\n';
            i = eol == std::string::npos ? n : eol; // that line break is the one written above
        }
        else if (c == ',')
        {
            // Looks past blanks without consuming them: "[1, 2, ]" becomes "[1, 2 ]".
            size_t j = i + 1;
            while (j < n && isBlank ((juce::juce_wchar) in[j]))
                ++j;
            if (! (j < n && (in[j] == ']' || in[j] == '}')))
                out += ',';
        }
        else
        {
            out += c;
        }
    }
    return juce::String::fromUTF8 (out.data(), (int) out.size());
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

    const auto root = orvantix::JsonSafety::parseOrVoid (relaxModuleInfoText (file.loadFileAsString()));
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
        // Kept as the fallback for when no class bears the wanted name; the name match itself is
        // case-sensitive.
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

    // Checked before any field is filled, so vendor and version cannot be set without a class id.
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
