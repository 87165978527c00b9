// A bundle's moduleinfo.json as the scan and the loader read it: the relaxations of the format, the
// JSON reader with its nesting guard, and the choice of class. Beyond crashes and sanitizer reports, a
// finding is an identity that breaks its promises.

#include "FuzzSupport.h"
#include "hosting/PluginIdentity.h"

using orvantix::fuzz::require;

namespace
{
bool isLowerHex (juce::juce_wchar c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

void checkIdentity (const PluginIdentity& identity)
{
    if (identity.classId.isEmpty())
    {
        require (identity.vendor.isEmpty() && identity.version.isEmpty(), "vendor and version only with a class id");
        return;
    }
    require (identity.classId.length() == 37 && identity.classId.startsWith ("vst3:"), "class id is vst3: and 32 digits");
    for (auto p = identity.classId.getCharPointer() + 5; ! p.isEmpty(); ++p)
        require (isLowerHex (*p), "class id digits are lower-case hex");
    require (identity.vendor == identity.vendor.trim() && identity.version == identity.version.trim(), "vendor and version trimmed");
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const orvantix::fuzz::ScratchFolder scratch ("plugin-identity");
    static const auto bundle = scratch.folder.getChildFile ("Fuzz.vst3");
    static const auto file = bundle.getChildFile ("Contents/moduleinfo.json");
    static const bool made = file.getParentDirectory().createDirectory().wasOk();
    require (made, "scratch bundle created");

    require (file.replaceWithData (data, size), "moduleinfo.json written");
    // With no wanted name the first audio class is taken; the name of the seeds' second class picks it.
    for (auto* wanted : { "", "Fuzz Gain Two" })
        checkIdentity (PluginIdentity::readVst3ModuleInfo (bundle, wanted));
    return 0;
}
