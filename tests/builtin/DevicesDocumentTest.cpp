// docs/devices.md against the devices: every kind, alias, parameter, range, default, choice, latency and tail the code
// has is what the document shows (it is generated from them, and this says when it was not regenerated), every device
// has its description written, the mapping from normalised to plain values that the document teaches is the one the
// parameters use, and every example, sent to the real program, gets the reply the document shows.

#include "DevicesDocument.h"
#include "hosting/BuiltinFactory.h"
#include "support/DocumentExamples.h"
#include "support/HostProcess.h"
#include <gtest/gtest.h>

#include <cmath>
#include <set>

using namespace orvantix::test;

namespace
{
const juce::File sourceTree (ORVANTIX_SOURCE_DIR);

juce::String devicesDocument() { return sourceTree.getChildFile ("docs/devices.md").loadFileAsString(); }
juce::String protocolDocument() { return sourceTree.getChildFile ("docs/protocol.md").loadFileAsString(); }

juce::String regenerateHint()
{
    return juce::String ("\ndocs/devices.md is generated from the devices: run  cmake --build ") + ORVANTIX_BINARY_DIR
         + " --target " + DevicesDoc::regenerateTarget + "  and commit the result.";
}

/** The first line where two texts differ, both sides shown. */
juce::String firstDifference (const juce::String& expected, const juce::String& found)
{
    const auto a = juce::StringArray::fromLines (expected), b = juce::StringArray::fromLines (found);
    for (int i = 0; i < juce::jmax (a.size(), b.size()); ++i)
        if (a[i] != b[i])
            return "line " + juce::String (i + 1) + "\n  the code gives:   " + a[i] + "\n  the document has: " + b[i];
    return "(only in blanks)";
}
} // namespace

TEST (DevicesDocument, ShowsEveryDeviceAsTheCodeDeclaresIt)
{
    for (const auto& problem : DevicesDoc::tableProblems())
        ADD_FAILURE() << problem.toStdString();

    const auto document = devicesDocument();
    ASSERT_TRUE (document.isNotEmpty()) << "docs/devices.md not found";
    const auto documented = DevicesDoc::documentedSections (document);
    const auto generated = DevicesDoc::generatedSections (protocolDocument(), sourceTree);
    ASSERT_EQ (generated.size(), builtinKindTable().size() + 6) << "an index, five families and every kind";

    std::set<juce::String> ids;
    for (const auto& section : generated)
    {
        ids.insert (section.id);
        const auto it = documented.find (section.id);
        if (it == documented.end())
        {
            ADD_FAILURE() << "docs/devices.md has no section \"" << section.id << "\" (" << section.heading << ")" << regenerateHint();
            continue;
        }
        if (it->second != section.text.trim())
            ADD_FAILURE() << "docs/devices.md, section \"" << section.id << "\", differs from the code at "
                          << firstDifference (section.text.trim(), it->second) << regenerateHint();
    }
    for (const auto& [id, text] : documented)
        EXPECT_EQ (ids.count (id), 1u) << "docs/devices.md describes \"" << id << "\", which the code does not have" << regenerateHint();

    // Headings and their order too: the whole document is what regenerating it would give.
    const auto regenerated = DevicesDoc::regenerate (document, protocolDocument(), sourceTree);
    if (regenerated != document)
        ADD_FAILURE() << "docs/devices.md differs from its regenerated form at " << firstDifference (regenerated, document)
                      << regenerateHint();
}

TEST (DevicesDocument, SaysWhatEveryDeviceDoes)
{
    const auto prose = DevicesDoc::proseOf (devicesDocument());
    for (const auto& row : builtinKindTable())
    {
        const auto it = prose.find (row.kinds[0]);
        const auto text = it != prose.end() ? it->second : juce::String();
        EXPECT_TRUE (text.length() > 40 && text.containsChar ('.'))
            << row.displayName << " (" << row.kinds[0] << ") has no description: write what it does in a sentence or two under "
            << "its heading in docs/devices.md, above its table";
    }
}

// The document tells a client how to reach a plain value without sweeping: plain = start + (end - start) * n^(1/skew),
// held to the nearest step from start, and back n = ((plain - start) / (end - start))^skew; whole numbers round,
// a choice is round(n * (count - 1)), a switch is on from 0.5. Every parameter of every device must follow it.
TEST (DevicesDocument, TheNormalisedMappingItTeachesIsTheParametersOwn)
{
    int checked = 0;
    for (const auto& row : builtinKindTable())
    {
        auto device = row.create();
        ASSERT_NE (device, nullptr) << row.kinds[0];
        for (auto* param : device->getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
            ASSERT_NE (ranged, nullptr) << row.kinds[0] << " has a parameter without a range";
            const auto& r = ranged->getNormalisableRange();
            const double start = r.start, end = r.end, step = r.interval, skew = r.skew;
            const auto where = juce::String (row.kinds[0]) + "." + ranged->getParameterID();
            // Single against double precision may land a value exactly between two steps on the other one.
            const double tolerance = step + 1e-4 * (end - start) + 1e-6;
            const bool onOff = dynamic_cast<juce::AudioParameterBool*> (param) != nullptr;

            for (const double n : { 0.0, 0.1, 0.25, 0.5, 0.77, 1.0 })
            {
                ranged->setValue ((float) n);
                const double plain = ranged->convertFrom0to1 ((float) n);
                double expected;
                if (onOff)
                    expected = n >= 0.5 ? 1.0 : 0.0;
                else if (dynamic_cast<juce::AudioParameterChoice*> (param) != nullptr || dynamic_cast<juce::AudioParameterInt*> (param) != nullptr)
                    expected = std::round (start + n * (end - start));
                else
                {
                    expected = start + (end - start) * std::pow (n, 1.0 / skew);
                    if (step > 0)
                        expected = juce::jlimit (start, end, start + step * std::round ((expected - start) / step));
                }
                EXPECT_NEAR (onOff ? (ranged->getValue() >= 0.5f ? 1.0 : 0.0) : plain, expected, tolerance)
                    << where << " at n " << n;
            }

            // Back from a plain value on the step grid: n by the document's formula lands on that value.
            if (! onOff)
            {
                const double plain = ranged->convertFrom0to1 (0.63f);
                const double n = std::pow ((plain - start) / (end - start), skew);
                ranged->setValue ((float) n);
                EXPECT_NEAR (ranged->convertFrom0to1 (ranged->getValue()), plain, tolerance) << where << " back from " << plain;
            }
            ++checked;
        }
    }
    EXPECT_GT (checked, 500);
}

// The document's examples run against the real program in order; a reply that no longer matches is a document (or a
// program) to mend. The examples read the parameters back with list_params, so they show the values taking effect.
TEST (DevicesDocumentExamples, EveryExampleGetsTheReplyTheDocumentShows)
{
    const auto exchanges = documentedExchanges (juce::StringArray::fromLines (devicesDocument()));
    ASSERT_GE (exchanges.size(), 8u) << "docs/devices.md has too few example requests";

    RunningHost host;
    ASSERT_TRUE (host.start());
    expectDocumentedReplies (host, exchanges);
}
