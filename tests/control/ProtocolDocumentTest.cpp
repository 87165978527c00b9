// docs/protocol.md against the command table: every command has its section there with the route its record
// has, and the document describes no command the table lacks.

#include "control/CommandTable.h"
#include <gtest/gtest.h>

#include <map>

using namespace orvantix;

namespace
{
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
    const auto text = juce::File (ORVANTIX_SOURCE_DIR).getChildFile ("docs/protocol.md").loadFileAsString();
    std::map<juce::String, juce::String> sections;
    juce::String current;
    for (const auto& line : juce::StringArray::fromLines (text))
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
