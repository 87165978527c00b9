/*
 * Checks the plug-in quarantine list and the folder scan that consults it. Paths are reduced to
 * one spelling before they are stored, looked up or removed, so differently written paths to one
 * bundle share an entry. The list goes out to a JSON file and back, and a load replaces what was
 * held instead of adding to it. The scan receives the list as an argument and marks a quarantined
 * bundle in its result without dropping it. The file and scan tests work in temporary folders.
 */
#include "hosting/PluginScanPolicy.h"
#include "support/HostProcess.h"
#include "TestPlugins.h"
#include <gtest/gtest.h>

using namespace orvantix::test;
using namespace PluginScanPolicy;

TEST (PluginScanPolicy, CanonicalPathsAreOneEntry)
{
    EXPECT_EQ (canonicalizePluginPath ("/x/VST3//A.vst3"), "/x/VST3/A.vst3");
    EXPECT_EQ (canonicalizePluginPath ("/x/VST3/./A.vst3"), "/x/VST3/A.vst3");
    // A built-in device's name is not a file path, so it comes back unchanged and is not resolved
    // against the working directory as "rel/A.vst3" is below.
    EXPECT_EQ (canonicalizePluginPath ("BUILTIN:reverb"), "BUILTIN:reverb");
    EXPECT_EQ (canonicalizePluginPath (""), "");
    EXPECT_EQ (canonicalizePluginPath ("rel/A.vst3"), juce::File::getCurrentWorkingDirectory().getChildFile ("rel/A.vst3").getFullPathName());
    EXPECT_EQ (canonicalizePluginPath ("~/A.vst3"), juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile ("A.vst3").getFullPathName());

    Orchestrator o;
    o.quarantinePath ("/x/VST3//A.vst3", ProbeResult::crashed);
    o.quarantinePath ("/x/VST3/./A.vst3", ProbeResult::malformed);
    o.quarantinePath ("/x/VST3/A.vst3", ProbeResult::quarantined);
    ASSERT_EQ (o.entriesCopy().size(), 1u);
    EXPECT_EQ (o.entriesCopy()[0].reason, ProbeResult::crashed); // the first reason stays
    EXPECT_TRUE (o.isQuarantined ("/x/VST3/A.vst3"));
    // Only the spelling of separators and dots is evened out: letter case still tells two paths
    // apart.
    EXPECT_FALSE (o.isQuarantined ("/x/VST3/a.vst3"));

    o.clear ("/x/VST3//./A.vst3");
    EXPECT_TRUE (o.entriesCopy().empty());
}

TEST (PluginScanPolicy, TheListFileIsWrittenAndReadInItsFormat)
{
    TempFolder tmp;
    const auto file = tmp.dir.getChildFile ("Orvantix/plugin-quarantine.json");
    Orchestrator o;
    // Nothing here creates the Orvantix folder, so the save has to make it, and an empty list
    // still gives a valid JSON array.
    o.saveToFile (file);
    EXPECT_EQ (file.loadFileAsString(), "[]");

    o.quarantinePath ("/p/A.vst3", ProbeResult::crashed);
    o.quarantinePath ("/p/B.vst3", ProbeResult::timedOut);
    o.saveToFile (file);
    EXPECT_EQ (file.loadFileAsString(),
               "[{\"path\": \"/p/A.vst3\", \"reason\": \"crashed\"}, {\"path\": \"/p/B.vst3\", \"reason\": \"timed_out\"}]");

    Orchestrator back;
    back.loadFromFile (file);
    EXPECT_EQ (juce::JSON::toString (back.list(), true), juce::JSON::toString (o.list(), true));

    // "ok" entries, empty paths and non-objects are dropped; unknown or missing reasons read as quarantined.
    file.replaceWithText (R"([{"path": "/x/A.vst3", "reason": "ok"}, {"path": "/x/B.vst3"}, {"path": "", "reason": "crashed"}, 5,)"
                          R"( {"path": "/x/C.vst3", "reason": "Crashed"}, {"path": "/x//B.vst3", "reason": "malformed"}])");
    // Of six elements two remain. B has no reason and C's "Crashed" differs in case from the known
    // word, so both read as quarantined; "/x//B.vst3" is B again, and its later reason is ignored.
    back.loadFromFile (file);
    EXPECT_EQ (juce::JSON::toString (back.list(), true),
               "[{\"path\": \"/x/B.vst3\", \"reason\": \"quarantined\"}, {\"path\": \"/x/C.vst3\", \"reason\": \"quarantined\"}]");

    // Valid JSON that is not an array counts as unreadable too. The first pass also shows that a
    // failed load empties the list, which still held B and C.
    for (auto* text : { "not json", "{\"path\": \"/x/A.vst3\"}" })
    {
        file.replaceWithText (text);
        back.loadFromFile (file);
        EXPECT_TRUE (back.entriesCopy().empty()) << text;
    }
    file.deleteFile();
    back.loadFromFile (file);
    EXPECT_TRUE (back.entriesCopy().empty());

    // A path with a character beyond U+FFFF (the list writes it as a surrogate pair) is still quarantined
    // after the list is saved and read back.
    const auto odd = juce::String::fromUTF8 ("/p/Z\x03:\xF3\x99\xA0\xA0 \xF0\x9F\x8E\xB8.vst3");
    Orchestrator withOdd;
    withOdd.quarantinePath (odd, ProbeResult::crashed);
    withOdd.saveToFile (file);
    back.loadFromFile (file);
    ASSERT_EQ (back.entriesCopy().size(), 1u);
    // The path also holds the control character \x03, which must survive the JSON escape and the
    // parse for the lookup to match.
    EXPECT_EQ (back.entriesCopy()[0].path, odd);
    EXPECT_TRUE (back.isQuarantined (odd));
}

TEST (PluginScanPolicy, ScanListsGoodAndMalformedBundles)
{
    TempFolder included, external;
    testPlugin ("OrvGain").copyDirectoryTo (included.dir.getChildFile ("OrvGain.vst3"));
    testPlugin ("OrvBroken").copyDirectoryTo (included.dir.getChildFile ("Sub/OrvBroken.vst3"));
    writeBundle (external.dir, "orvgain", "{}"); // hidden by the included bundle of that name
    writeBundle (external.dir, "Other", "{}");

    Orchestrator q;
    q.quarantinePath (included.dir.getChildFile ("Sub/OrvBroken.vst3").getFullPathName(), ProbeResult::malformed);

    // The included folder comes first, so its OrvGain wins over the external "orvgain"; names are
    // compared without case. The last entry has no folder at all and must add nothing.
    const auto found = scanFolders ({ { included.dir, "included", true }, { external.dir, "external", false },
                                      { juce::File(), "external", false } }, q);
    ASSERT_TRUE (found.isArray());
    std::map<juce::String, juce::var> byName;
    for (const auto& e : *found.getArray())
        byName[e["name"].toString()] = e;

    // The map's keys are case-sensitive, so an "orvgain" that was not hidden would show up as a
    // fourth entry.
    ASSERT_EQ (byName.size(), 3u) << juce::JSON::toString (found, true);
    const auto gain = byName["OrvGain"];
    EXPECT_EQ (gain["source"].toString(), "included");
    EXPECT_EQ (gain["format"].toString(), "VST3");
    EXPECT_EQ (gain["classId"].toString(), "vst3:4f7276784f767431a1b2c3d4e5f60718");
    EXPECT_EQ (gain["vendor"].toString(), "Orvantix Tests");
    EXPECT_FALSE ((bool) gain["quarantined"]);

    const auto broken = byName["OrvBroken"];
    EXPECT_TRUE ((bool) broken["quarantined"]);
    // Class and vendor are left out of the entry altogether, not written as empty values.
    EXPECT_FALSE (broken.hasProperty ("classId"));
    EXPECT_FALSE (broken.hasProperty ("vendor"));
    EXPECT_EQ (byName["Other"]["source"].toString(), "external");

    // Key order of an entry.
    auto* obj = gain.getDynamicObject();
    // The properties keep the order in which they were set, so this also pins the order of keys in
    // the written JSON.
    juce::StringArray keys;
    for (auto& p : obj->getProperties())
        keys.add (p.name.toString());
    EXPECT_EQ (keys.joinIntoString (","), "name,path,format,source,quarantined,classId,vendor,version");
}

TEST (PluginScanPolicy, ScanStopsAtFiveHundredEntries)
{
    TempFolder a, b, c;
    for (int i = 0; i < 499; ++i)
        a.dir.getChildFile ("P" + juce::String (i) + ".vst3").createDirectory();
    for (int i = 0; i < 3; ++i)
        b.dir.getChildFile ("Q" + juce::String (i) + ".vst3").createDirectory();
    c.dir.getChildFile ("R.vst3").createDirectory();
    Orchestrator q;
    // 499 + 3 + 1 bundles are on offer under distinct names, so none hides another. The limit
    // falls after the first bundle of the second folder: the scan must stop within a folder and
    // not go on to the third.
    const auto found = scanFolders ({ { a.dir, "included", true }, { b.dir, "external", false }, { c.dir, "external", false } }, q);
    EXPECT_EQ (found.size(), 500);
}
