#pragma once
// docs/devices.md from the devices themselves. Every device of the factory is loaded into a device slot as the engine
// loads it (48 kHz, 512-frame blocks, at its defaults) and described from what it reports: its kinds, display name,
// class and files, buses, latency, tail and parameter layout. The text written by hand under each heading is kept.
// Message thread only (devices are loaded there).

#include <JuceHeader.h>

#include <map>
#include <vector>

namespace DevicesDoc
{
/** The command that rewrites docs/devices.md, as a test's failure message names it. */
inline constexpr const char* regenerateTarget = "devices-doc";

/** One generated section of the document: its marker id ("index", "family:<folder>" or a device's first kind), the
    heading it sits under and the text between its markers. */
struct Section
{
    juce::String id;
    juce::String heading;
    juce::String text;
};

/** The hand-written text under each heading of the devices' part of a document, by section id. */
std::map<juce::String, juce::String> proseOf (const juce::String& document);

/** The generated sections of the document, in document order, from the devices and the deliberate differences of
    `protocolDocument` (docs/protocol.md). */
std::vector<Section> generatedSections (const juce::String& protocolDocument, const juce::File& sourceTree);

/** `document` with its devices' part rebuilt: headings and generated sections from the code, the hand-written text
    under each heading kept. A document without the part's markers gets the part at its end. */
juce::String regenerate (const juce::String& document, const juce::String& protocolDocument, const juce::File& sourceTree);

/** The generated sections as `document` holds them, by id (the text between the markers). */
std::map<juce::String, juce::String> documentedSections (const juce::String& document);

/** Where the generator's own tables disagree with the code: a factory row that no family lists, a numeric
    parameter without a unit entry, an entry for a parameter the device lacks. Empty when they agree. */
std::vector<juce::String> tableProblems();

/** A number written with the fewest digits that read back as the same float (fixed notation, "-0" as "0"). */
juce::String shortest (float value);
} // namespace DevicesDoc
