// docs/protocol.md against the program: every command has its section there with the route its record has, and the
// document describes no command the table lacks; every key the session readers and the render request reader take
// has a row in its object's table; and every example block, sent to the real program in order, gets the replies
// the document shows.

#include "support/AudioFileSupport.h"
#include "support/DocumentExamples.h"
#include "support/HostProcess.h"
#include "control/CommandTable.h"
#include "render/OfflineRenderRequest.h"
#include "session/SessionKeys.h"
#include <gtest/gtest.h>

#include <map>

using namespace orvantix;
using namespace orvantix::test;

namespace
{
juce::StringArray documentLines()
{
    const auto text = juce::File (ORVANTIX_SOURCE_DIR).getChildFile ("docs/protocol.md").loadFileAsString();
    return juce::StringArray::fromLines (text);
}

// The route line the document gives a record.
juce::String routeLine (const CommandRecord& r)
{
    juce::String route;
    switch (r.route)
    {
        case CommandRoute::inlineCall: route = "inline"; break;
        case CommandRoute::messageJob: route = "message thread, wait " + juce::String (r.waitMs / 1000) + " s"; break;
        case CommandRoute::heavyJob: route = "message thread, answered when done"; break;
        case CommandRoute::jobThread: route = "job thread, answered when done"; break;
        case CommandRoute::posted: route = "posted, answered at once"; break;
    }
    return "- Route: " + route + (r.isHeavy ? "; heavy" : "");
}

// Command name to the route line of its section ("" when the section has none).
std::map<juce::String, juce::String> documentedCommands()
{
    std::map<juce::String, juce::String> sections;
    juce::String current;
    for (const auto& line : documentLines())
    {
        if (line.startsWith ("### `") && line.endsWith ("`"))
        {
            current = line.fromFirstOccurrenceOf ("`", false, false).upToLastOccurrenceOf ("`", false, false);
            EXPECT_EQ (sections.count (current), 0u) << "two sections for " << current;
            sections[current] = {};
        }
        else if (current.isNotEmpty() && line.startsWith ("- Route:") && sections[current].isEmpty())
        {
            sections[current] = line.trimEnd();
        }
    }
    return sections;
}

// The keys with a row ("| `key` | ...") in the section under `heading`, up to the next heading.
std::vector<juce::String> rowKeysUnder (const juce::StringArray& lines, const juce::String& heading)
{
    std::vector<juce::String> keys;
    const int at = lines.indexOf (heading);
    if (at < 0)
        return keys;
    for (int i = at + 1; i < lines.size() && ! lines[i].startsWith ("#"); ++i)
        if (lines[i].startsWith ("| `"))
            keys.push_back (lines[i].fromFirstOccurrenceOf ("`", false, false).upToFirstOccurrenceOf ("`", false, false));
    return keys;
}
} // namespace

TEST (ProtocolDocument, DescribesEveryCommandOfTheTableWithItsRoute)
{
    const auto documented = documentedCommands();
    ASSERT_FALSE (documented.empty()) << "docs/protocol.md not found or without command sections";

    const auto& table = CommandTable::program();
    for (const auto& record : table.records())
    {
        auto it = documented.find (record.name);
        ASSERT_NE (it, documented.end()) << record.name << " has no section in docs/protocol.md";
        EXPECT_EQ (it->second, routeLine (record)) << record.name;
    }
    for (const auto& [name, route] : documented)
        EXPECT_NE (table.find (name), nullptr) << name << " is documented but not a command";
}

// The readers' own key tables, each against the section of the document that describes that object: a key the
// reader takes and the document leaves out is a key a client cannot know of.
TEST (ProtocolDocument, NamesEveryKeyTheSessionAndRenderReadersTakeInItsObjectsTable)
{
    const std::map<juce::String, juce::String> headings {
        { "Document", "### Top-level keys" },
        { "LimitStress", "#### Declared counts (`limitStress`)" },
        { "Transport", "#### Transport (`transport`)" },
        { "Asset", "#### Assets (`assets`)" },
        { "Mixer", "#### Mixer (`mixer`)" },
        { "Group", "#### Groups (`groups`)" },
        { "Master", "#### Master (`master`)" },
        { "Track", "#### Tracks (`tracks`)" },
        { "Routing", "#### Routing (`routing`)" },
        { "Device", "#### Devices (`devices`)" },
        { "MixerTimeables", "#### Mixer automation links (`mixerTimeables`)" },
        { "Timeable", "#### One link (`gain`, `pan` and `sends` entries of `mixerTimeables`)" },
        { "AudioClip", "#### Audio clips (`clips`)" },
        { "ClipLoop", "#### Clip loop (`loop` of a clip)" },
        { "WarpMarker", "#### Warp markers (`warpMarkers`)" },
        { "MidiClip", "#### MIDI clips (`midiClips`)" },
        { "Note", "#### Notes (`notes`)" },
        { "Envelope", "#### Automation envelopes (`automationEnvelopes`, `envelopes`)" },
        { "EnvelopeLoop", "#### Envelope loop (`loop` of a clip envelope)" },
        { "Event", "#### Points (`events`)" },
        { "Curve", "#### Curve handles (`curve`)" },
        { "Target", "#### Targets (`target`)" },
        { "Owner", "#### Owner (`owner`)" },
        { "Lane", "#### Lane views (`automationLanes`)" },
        { "MixerEdit", "#### The edit" },
        { "EditEntry", "#### Track, group and master entries" },
        { "Request", "### Request keys" },
        { "Reply", "### The reply" },
        { "ReplyFile", "#### Entries of `files`" },
    };

    const auto lines = documentLines();
    auto check = [&] (const KeyTableView& table) {
        const auto heading = headings.find (table.name);
        ASSERT_NE (heading, headings.end()) << "no section named for the key table " << table.name;
        const auto rows = rowKeysUnder (lines, heading->second);
        ASSERT_FALSE (rows.empty()) << "docs/protocol.md has no table under \"" << heading->second << "\"";
        for (const char* key : table)
            EXPECT_NE (std::find (rows.begin(), rows.end(), juce::String (key)), rows.end())
                << "\"" << key << "\" of " << table.name << " has no row under \"" << heading->second << "\"";
    };
    for (const auto& table : SessionKeys::tables)
        check (table);
    for (const auto& table : OfflineRender::Keys::tables)
        check (table);
}

//==============================================================================
namespace
{
float peakOfFile (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return -1.0f;
    juce::AudioBuffer<float> buffer ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&buffer, 0, buffer.getNumSamples(), 0, true, true);
    float peak = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        peak = juce::jmax (peak, buffer.getMagnitude (c, 0, buffer.getNumSamples()));
    return peak;
}
} // namespace

TEST (ProtocolDocument, DocumentedRepliesAreReadWithTheirPlaceholders)
{
    const auto pattern = documentedReply (R"({"ok": true, "peak": ..., "files": [{"path": ..., "trackId": "a"}], ..., "requestId": 2})");
    auto actual = juce::JSON::parse (R"({"ok": true, "peak": 0.5, "files": [{"path": "/x.wav", "trackId": "a"}], "frames": 9, "requestId": 2})");
    EXPECT_EQ (differenceFrom (pattern, actual, "reply"), "");
    actual = juce::JSON::parse (R"({"ok": true, "peak": 0.5, "files": [{"path": "/x.wav", "trackId": "b"}], "requestId": 2})");
    EXPECT_EQ (differenceFrom (pattern, actual, "reply"), "reply.files[0].trackId: expected \"a\", got \"b\"");
    EXPECT_EQ (differenceFrom (documentedReply (R"({"ok": true})"), juce::JSON::parse (R"({"ok": true, "x": 1})"), "reply"),
               "reply.x: not in the document");
    EXPECT_EQ (differenceFrom (documentedReply (R"({"ok": true, "n": 2.0})"), juce::JSON::parse (R"({"ok": true, "n": 2})"), "reply"), "");
}

// The document's examples are what a new client tries first, so each one runs against the real program: a reply
// that no longer matches is a document (or a program) to mend. The one-clip session must be heard in its bounce,
// and the larger session's stems and frozen track must carry sound.
TEST (ProtocolExamples, EveryExampleRequestGetsTheReplyTheDocumentShows)
{
    const auto exchanges = documentedExchanges (documentLines());
    ASSERT_GT (exchanges.size(), 10u) << "docs/protocol.md has too few example requests";

    TempFolder folder;
    ASSERT_TRUE (writeWav (folder.dir.getChildFile ("loop.wav"), 48000.0, 2, 96000,
                           [] (int, int64_t frame) { return sineAt (220.0, 48000.0, frame, 0.5); }, 16));
    RunningHost host;
    host.process.workingFolder = folder.dir.getFullPathName().toStdString();
    ASSERT_TRUE (host.start());

    expectDocumentedReplies (host, exchanges);

    EXPECT_GT (peakOfFile (folder.dir.getChildFile ("one-clip.wav")), 0.01f) << "the one-clip session's bounce is silent";
    for (const char* stem : { "Song_Drums.wav", "Song_Bass.wav", "Song_Keys.wav" })
        EXPECT_GT (peakOfFile (folder.dir.getChildFile ("stems").getChildFile (stem)), 0.001f) << stem;
    EXPECT_GT (peakOfFile (folder.dir.getChildFile ("bass-frozen.wav")), 0.01f);
    EXPECT_FALSE (folder.dir.getChildFile ("verb.wav").exists()) << "a refused render left a file";
}
