/*
 * Runs PluginIdentity::readVst3ModuleInfo on bundle folders and compares the class id, vendor and
 * version it returns, with no host process involved. The inputs are nested text: classText makes
 * one class entry, moduleText wraps a comma-joined run of them, and writeBundle turns the result
 * into a bundle for the reader. One test walks a table of contents and wanted names, the next
 * varies where the file lies and how long it is, and the last reads the OrvGain test bundle.
 */
#include "hosting/PluginIdentity.h"
#include "support/HostProcess.h"
#include "TestPlugins.h"
#include <gtest/gtest.h>

using namespace orvantix::test;

namespace
{
// The letters are upper case in the first half and lower case in the second, so a reader that kept
// the case would not return the expected id.
const char* cidA = "0123456789ABCDEF0123456789abcdef";

// The arguments go in unescaped, so a quote in a name would break the JSON. The extra text follows
// the closing quote of Name and must bring its own leading comma.
juce::String classText (const juce::String& cid, const juce::String& name, const juce::String& extra = {})
{
    return "{\"CID\": \"" + cid + "\", \"Category\": \"Audio Module Class\", \"Name\": \"" + name + "\"" + extra + "}";
}

// Factory vendor and version 2.0 are fixed here; a case that needs them absent writes its JSON by
// hand.
juce::String moduleText (const juce::String& classes)
{
    return "{\"Version\": \"2.0\", \"Factory Info\": {\"Vendor\": \"Factory Co\"}, \"Classes\": [" + classes + "]}";
}
} // namespace

TEST (PluginIdentity, ReadsTheChosenClassOrNothing)
{
    struct Case
    {
        const char* label;
        juce::String text;
        juce::String wanted;
        // An empty string expects an empty field. With a malformed CID all three are expected
        // empty, although moduleText supplies a vendor and a version.
        juce::String classId, vendor, version;
    };
    const juce::String id = "vst3:0123456789abcdef0123456789abcdef";
    // A wanted name without a match falls back to the first audio class: "two" against One and Two
    // expects the id of One.
    const Case cases[] = {
        { "upper-case CID lower-cased, factory vendor, module version", moduleText (classText (cidA, "One")), "", id, "Factory Co", "2.0" },
        { "class vendor and version win", moduleText (classText (cidA, "One", ", \"Vendor\": \" V \", \"Version\": \"3\"")), "", id, "V", "3" },
        { "first audio class without a wanted name",
          moduleText (classText (cidA, "One") + "," + classText ("11111111111111111111111111111111", "Two")), "", id, "Factory Co", "2.0" },
        { "wanted name picks the second (both trimmed)",
          moduleText (classText (cidA, "One") + "," + classText ("11111111111111111111111111111111", " Two ")), " Two",
          "vst3:11111111111111111111111111111111", "Factory Co", "2.0" },
        { "a name differing in case does not match",
          moduleText (classText (cidA, "One") + "," + classText ("11111111111111111111111111111111", "Two")), "two", id, "Factory Co", "2.0" },
        { "non-audio classes are skipped",
          moduleText ("{\"CID\": \"22222222222222222222222222222222\", \"Category\": \"Component Controller Class\"}," + classText (cidA, "One")), "", id, "Factory Co", "2.0" },
        { "comments and trailing commas",
          "// lead\n{ /* block */ \"Classes\": [" + classText (cidA, "One") + ",], // after\n \"Version\": \"2.0\",}", "", id, "", "2.0" },
        { "comment markers inside strings are text",
          "{\"Factory Info\": {\"Vendor\": \"http://x/*y*/\"}, \"Classes\": [" + classText (cidA, "One") + "]}", "", id, "http://x/*y*/", "" },
        { "31-digit CID", moduleText (classText ("0123456789ABCDEF0123456789abcde", "One")), "", "", "", "" },
        { "33-digit CID", moduleText (classText ("0123456789ABCDEF0123456789abcdef0", "One")), "", "", "", "" },
        { "CID with a dash", moduleText (classText ("0123456789ABCDEF-123456789abcdef", "One")), "", "", "", "" },
        { "no audio class", moduleText ("{\"CID\": \"22222222222222222222222222222222\", \"Category\": \"Other\"}"), "", "", "", "" },
        { "Classes not an array", "{\"Classes\": {}}", "", "", "", "" },
        { "root not an object", "[1, 2]", "", "", "", "" },
        { "not JSON", "this is not json", "", "", "", "" },
    };
    TempFolder tmp;
    int i = 0;
    for (const auto& c : cases)
    {
        // The counter gives each case a bundle of its own, B0, B1 and so on, so no case reads
        // another's file.
        const auto bundle = writeBundle (tmp.dir, "B" + juce::String (i++), c.text);
        const auto got = PluginIdentity::readVst3ModuleInfo (bundle, c.wanted);
        EXPECT_EQ (got.classId, c.classId) << c.label;
        EXPECT_EQ (got.vendor, c.vendor) << c.label;
        EXPECT_EQ (got.version, c.version) << c.label;
    }
}

TEST (PluginIdentity, FindsTheFileAndHoldsItsSizeLimit)
{
    TempFolder tmp;
    const auto good = moduleText (classText (cidA, "One"));

    // Only in Contents/Resources: read from there; a folder named moduleinfo.json in Contents is passed over.
    auto resources = writeBundle (tmp.dir, "Res", good, "Contents/Resources/moduleinfo.json");
    resources.getChildFile ("Contents/moduleinfo.json").createDirectory();
    EXPECT_TRUE (PluginIdentity::readVst3ModuleInfo (resources, {}).classId.isNotEmpty());

    EXPECT_TRUE (PluginIdentity::readVst3ModuleInfo (writeBundle (tmp.dir, "Empty", ""), {}).classId.isEmpty());
    EXPECT_TRUE (PluginIdentity::readVst3ModuleInfo (tmp.dir.getChildFile ("Missing.vst3"), {}).classId.isEmpty());

    auto padded = [&] (int total)
    {
        // Trailing spaces are valid JSON and one byte each in UTF-8, so the padded text differs
        // from the good one in length alone. The total must not be below the length of the good
        // text.
        auto text = good + juce::String::repeatedString (" ", total - good.getNumBytesAsUTF8());
        return text;
    };
    // The limit is inclusive: 1024 * 1024 = 1048576 bytes are read, one more yields no class id.
    EXPECT_TRUE (PluginIdentity::readVst3ModuleInfo (writeBundle (tmp.dir, "Exact", padded (1048576)), {}).classId.isNotEmpty());
    EXPECT_TRUE (PluginIdentity::readVst3ModuleInfo (writeBundle (tmp.dir, "Over", padded (1048577)), {}).classId.isEmpty());
}

TEST (PluginIdentity, TheGainTestBundleCarriesItsIdentity)
{
    const auto got = PluginIdentity::readVst3ModuleInfo (testPlugin ("OrvGain"), "OrvGain");
    // The end-to-end hosting test expects this same id from the running host, so a new CID in the
    // bundle must be changed in both places.
    EXPECT_EQ (got.classId, "vst3:4f7276784f767431a1b2c3d4e5f60718");
    EXPECT_EQ (got.vendor, "Orvantix Tests");
    EXPECT_EQ (got.version, "1.0.1");
}
