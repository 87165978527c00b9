// orvantix-devices-doc: docs/devices.md from the built-in devices.
//
//   orvantix-devices-doc                  prints the document as the code would have it (stdout)
//   orvantix-devices-doc --write <file>   rewrites <file> in place, keeping the text written under each heading
//   orvantix-devices-doc --check <file>   exits with 1, naming what differs, when <file> is not up to date
//
// `cmake --build <build folder> --target devices-doc` runs it with --write on the checkout's docs/devices.md.
#include "DevicesDocument.h"

#include <cstdio>

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juceInit; // devices load on the message thread, which is this one

    const juce::File source (ORVANTIX_SOURCE_DIR);
    const juce::String mode = argc > 1 ? argv[1] : "";
    const juce::File file = argc > 2 ? juce::File::getCurrentWorkingDirectory().getChildFile (argv[2])
                                     : source.getChildFile ("docs/devices.md");
    if (mode.isNotEmpty() && mode != "--write" && mode != "--check")
    {
        std::fprintf (stderr, "usage: orvantix-devices-doc [--write | --check] [docs/devices.md]\n");
        return 2;
    }

    for (const auto& problem : DevicesDoc::tableProblems())
        std::fprintf (stderr, "orvantix-devices-doc: %s\n", problem.toRawUTF8());

    const auto current = file.loadFileAsString();
    const auto fresh = DevicesDoc::regenerate (current, source.getChildFile ("docs/protocol.md").loadFileAsString(), source);
    if (mode == "--write")
    {
        if (fresh != current && ! file.replaceWithText (fresh, false, false, "\n"))
        {
            std::fprintf (stderr, "orvantix-devices-doc: could not write %s\n", file.getFullPathName().toRawUTF8());
            return 1;
        }
        std::printf ("%s %s\n", file.getFullPathName().toRawUTF8(), fresh == current ? "is up to date" : "rewritten");
        return 0;
    }
    if (mode == "--check")
    {
        if (fresh == current)
            return 0;
        std::fprintf (stderr, "%s is not up to date: run cmake --build <build folder> --target %s\n",
                      file.getFullPathName().toRawUTF8(), DevicesDoc::regenerateTarget);
        return 1;
    }
    std::fwrite (fresh.toRawUTF8(), 1, fresh.getNumBytesAsUTF8(), stdout);
    return 0;
}
