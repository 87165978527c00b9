// The plug-in probe's verdict file, read at start-up beside the quarantine list. Beyond crashes and
// sanitizer reports, a finding is a file whose verdicts do not survive the program's own save and
// reload: the file written from it reads back to the same file.

#include "FuzzSupport.h"
#include "hosting/PluginProbe.h"

using orvantix::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const orvantix::fuzz::ScratchFolder scratch ("probe-verdicts");
    static const auto file = scratch.folder.getChildFile ("plugin-probe-verdicts.json");
    static const auto saved = scratch.folder.getChildFile ("saved/plugin-probe-verdicts.json");
    static const auto savedAgain = scratch.folder.getChildFile ("again/plugin-probe-verdicts.json");

    require (file.replaceWithData (data, size), "verdict file written");
    PluginProbe::VerdictCache cache;
    cache.loadFromFile (file);
    cache.saveToFile (saved);

    PluginProbe::VerdictCache reread;
    reread.loadFromFile (saved);
    reread.saveToFile (savedAgain);
    require (saved.loadFileAsString() == savedAgain.loadFileAsString(), "the saved verdicts read back unchanged");
    return 0;
}
