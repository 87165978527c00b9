// Message thread: loads every built-in device into a slot of its own and writes what it reports.
#include "DevicesDocument.h"
#include "DeviceUnits.h"

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/effects1/BuiltinEffects1Kinds.h"
#include "builtin/effects2/BuiltinEffects2Kinds.h"
#include "builtin/effects3/BuiltinEffects3Kinds.h"
#include "builtin/instruments/BuiltinInstrumentsKinds.h"
#include "builtin/midi_effects/BuiltinMidiEffectsKinds.h"
#include "hosting/BuiltinFactory.h"
#include "hosting/PluginBridge.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

namespace DevicesDoc
{
namespace
{
// A slot prepares its device for this rate and block size until the engine prepares it for the audio device's.
constexpr double slotSampleRate = 48000.0;

// Just the opening words of the begin line. partsOf() tests for them as a prefix, so the advice in
// beginLine can be reworded and documents written with the old wording are still recognised.
// beginLine must go on starting with exactly this text.
const juce::String beginMarker ("<!-- devices: begin");
const juce::String endMarker ("<!-- devices: end -->");
// Mentions "devices: end" in its own text without closing the region, because partsOf() takes as
// the end a line that equals endMarker in full once trimmed.
const juce::String beginLine ("<!-- devices: begin. Everything from here to \"devices: end\" is rebuilt from the devices "
                              "by `cmake --build build --target devices-doc`, which keeps the text under each heading: "
                              "edit that text, never a table. -->");
// The section id follows each of these prefixes, then " -->". Neither prefix begins with the
// other, so the parsers can tell a start from an end with startsWith.
const juce::String sectionStart ("<!-- generated: ");
const juce::String sectionEnd ("<!-- end generated: ");

// Ties a family's rows to its section. The id is also the key of DeviceFacts::family and
// Differences::family, and the heading is both printed and matched, ignoring case, against the
// subjects of the protocol document's differences.
struct Family
{
    const char* id;      // the family's folder under builtin/
    const char* heading;
    const std::vector<BuiltinKindRow>& (*rows)();
};

// The factory's families, in the order it matches kinds in.
const Family families[] {
    { "effects1", "Audio effects I", builtinEffects1Kinds },
    { "effects2", "Audio effects II", builtinEffects2Kinds },
    { "effects3", "Audio effects III", builtinEffects3Kinds },
    { "midi_effects", "MIDI effects", builtinMidiEffectsKinds },
    { "instruments", "Instruments", builtinInstrumentsKinds },
};

// Wrapped in CharPointer_UTF8 because juce::String expects plain ASCII from a bare char literal.
const juce::String times (juce::CharPointer_UTF8 ("\xc3\x97"));

juce::String code (const juce::String& text) { return "`" + text + "`"; }
juce::String quoted (const juce::String& text) { return "\"" + text + "\""; }

/** v with at most `decimals` decimals, trailing zeros dropped. */
juce::String rounded (double v, int decimals)
{
    // Zeros are trimmed only when there is a decimal point, otherwise 100 would become 1. They go
    // before the point does: "2.000" becomes "2." and then "2", while "0.6000" becomes "0.6".
    auto text = juce::String (v, decimals);
    if (text.containsChar ('.'))
        text = text.trimCharactersAtEnd ("0").trimCharactersAtEnd (".");
    // A small negative value can round to nothing and keep its sign: -0.00001 at three decimals is
    // "-0.000", trimmed to "-0", and is written as "0".
    return text == "-0" ? juce::String ("0") : text;
}

/** The decimals a step is written with, as the parameters' own value texts count them (none for whole steps). */
int decimalsOf (float step)
{
    // No step means a continuous parameter, so the full seven decimals are allowed and rounded()
    // drops the zeros.
    if (step <= 0.0f)
        return 7;
    if (step == std::floor (step))
        return 0;
    // Counts down from seven decimals, one for each trailing zero of the step scaled by ten
    // million. A step of 0.25 becomes 2500000, loses five zeros and leaves 2 decimals. Rounding to
    // an integer first hides the float error of steps such as 0.01. A step so small that it rounds
    // to 0 would divide for ever, which the test on decimals prevents.
    int decimals = 7;
    for (auto v = juce::roundToInt (step * 1.0e7); v % 10 == 0 && decimals > 0; v /= 10)
        --decimals;
    return decimals;
}

/** A plain value as the step writes it, trailing zeros dropped: a default of 0.6 on a step of 0.01 is "0.6". */
juce::String onStep (float value, float step)
{
    return rounded (value, decimalsOf (step));
}

juce::String withUnit (const juce::String& number, const juce::String& unit)
{
    // An empty unit marks a plain number, which gets no trailing blank.
    return unit.isEmpty() ? number : number + " " + unit;
}

/** The anchor a Markdown renderer gives a heading: lower case, punctuation dropped, blanks as hyphens. */
juce::String anchorOf (const juce::String& heading)
{
    // Each blank gives its own hyphen and runs are not collapsed, so "A / B" becomes "a--b". The
    // links in indexText() depend on this matching the headings that sectionsFor() writes.
    juce::String anchor;
    for (auto c : heading.toLowerCase())
    {
        if (juce::CharacterFunctions::isLetterOrDigit (c) || c == '-' || c == '_')
            anchor << juce::String::charToString (c);
        else if (c == ' ')
            anchor << "-";
    }
    return anchor;
}

//==============================================================================
// What the code says of a device.

enum class ParamType { floating, integer, onOff, choice };

// One table row's worth of data, copied out of the parameter so that it outlives the device. Plain
// values are in the parameter's own units and normalised ones in 0..1. The unit is empty both for
// a plain number and for a missing entry; tableProblems() is what tells those apart.
struct ParamFacts
{
    juce::String id, name, unit;
    ParamType type = ParamType::floating;
    float start = 0, end = 1, step = 0, skew = 1;
    float defaultPlain = 0, defaultNormalised = 0, centre = 0;
    juce::String defaultText;
    juce::StringArray choices;
    juce::String idReaches, nameReaches; // the ids of the parameters its id and its name reach, when another
};

// `row` points into the family's own table and is not owned. When no device could be made, the
// fields after loadError keep their initial values, so deviceText() tests loadError before it
// prints them.
struct DeviceFacts
{
    const BuiltinKindRow* row = nullptr;
    juce::String family;
    juce::String loadError;
    juce::String className;
    juce::StringArray files;
    juce::String role, buses;
    int latencySamples = 0;
    double tailSeconds = 0;
    std::vector<ParamFacts> params;
};

std::map<juce::String, std::map<juce::String, juce::String>> unitTable()
{
    std::map<juce::String, std::map<juce::String, juce::String>> table;
    for (const auto& [kind, entries] : deviceUnits())
    {
        // Looking the kind up before the loop creates its map even when the string has no entries,
        // so the kind is known to the table all the same.
        auto& units = table[kind];
        // Splitting "mix=; size=" leaves a blank before "size", hence the trimming. Pieces that
        // are blank, as after a closing ";", are skipped.
        for (const auto& entry : juce::StringArray::fromTokens (entries, ";", ""))
            if (entry.trim().isNotEmpty())
                units[entry.upToFirstOccurrenceOf ("=", false, false).trim()] = entry.fromFirstOccurrenceOf ("=", false, false).trim();
    }
    return table;
}

/** Class name to its header, relative to the source tree, for every class the builtin/ headers define. */
std::map<juce::String, juce::String> classHeaders (const juce::File& sourceTree)
{
    // A plain text scan, not a parse. Keys are bare class names, so they match what demangled()
    // returns for a class outside any namespace.
    std::map<juce::String, juce::String> headers;
    for (const auto& file : sourceTree.getChildFile ("builtin").findChildFiles (juce::File::findFiles, true, "*.h"))
    {
        for (const auto& line : juce::StringArray::fromLines (file.loadFileAsString()))
        {
            // Takes definitions that start in the first column. A forward declaration is passed
            // over because its line ends in ";", and an indented nested class because of its
            // leading blanks.
            if (! line.startsWith ("class ") || line.trimEnd().endsWithChar (';'))
                continue;
            // Stops at the first character that cannot belong to an identifier, so "class Foo :
            // public Bar" and "class Foo final" both give "Foo".
            const auto name = line.fromFirstOccurrenceOf ("class ", false, false).initialSectionContainingOnly (
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_");
            // emplace keeps the first header found for a name; a later one with the same class
            // name changes nothing.
            headers.emplace (name, file.getRelativePathFrom (sourceTree));
        }
    }
    return headers;
}

juce::String demangled (const std::type_info& type)
{
    int status = 0;
    // Given no buffer, __cxa_demangle allocates the name with malloc and leaves it to the caller,
    // so it has to be released with free, not delete.
    char* name = abi::__cxa_demangle (type.name(), nullptr, nullptr, &status);
    // Copies the text before it is freed. If demangling fails the raw type name is used, which
    // then simply finds no header.
    juce::String result (status == 0 && name != nullptr ? name : type.name());
    std::free (name);
    return result;
}

juce::String channelsOf (const juce::AudioChannelSet& set)
{
    if (set == juce::AudioChannelSet::stereo())
        return "stereo";
    if (set == juce::AudioChannelSet::mono())
        return "mono";
    return set.isDisabled() ? "off" : juce::String (set.size()) + " channels";
}

juce::String busesOf (juce::AudioProcessor& device)
{
    // The main buses are number 0 on each side. Both are dereferenced below, so a device that
    // lacks either gets a fixed phrase instead.
    auto* input = device.getBus (true, 0);
    auto* output = device.getBus (false, 0);
    if (input == nullptr || output == nullptr)
        return "no main input or output bus";

    // A changed copy of the current layout, used just to ask a question: main buses mono, further
    // inputs off, further outputs as they are. The device's own layout is not touched.
    auto mono = device.getBusesLayout();
    mono.getChannelSet (true, 0) = juce::AudioChannelSet::mono();
    mono.getChannelSet (false, 0) = juce::AudioChannelSet::mono();
    for (int i = 1; i < mono.inputBuses.size(); ++i)
        mono.getChannelSet (true, i) = juce::AudioChannelSet::disabled();

    juce::String text = quoted (input->getName()) + " to " + quoted (output->getName()) + ", "
                      + channelsOf (input->getCurrentLayout());
    // The input's channels are already in the text; the output's are added only when the sides
    // differ, as in "mono in, stereo out".
    if (input->getCurrentLayout() != output->getCurrentLayout())
        text << " in, " << channelsOf (output->getCurrentLayout()) << " out";
    text << (device.checkBusesLayoutSupported (mono) ? " (mono accepted, the same on both sides)" : " (not mono)");
    for (int i = 1; i < device.getBusCount (true); ++i)
    {
        auto* bus = device.getBus (true, i);
        // A bus that is off has an empty current layout, which would read as "off", so its default
        // layout is shown to say what it takes once enabled.
        text << "; second input " << quoted (bus->getName()) << ", "
             << (bus->isEnabled() ? channelsOf (bus->getCurrentLayout()) + ", enabled when loaded"
                                  : channelsOf (bus->getDefaultLayout()) + ", off when loaded");
    }
    for (int i = 1; i < device.getBusCount (false); ++i)
        text << "; further output " << quoted (device.getBus (false, i)->getName());
    return text;
}

juce::String roleOf (juce::AudioProcessor& device)
{
    // The two base classes are tested before the MIDI flags, since an instrument that accepts MIDI
    // would otherwise be called an audio effect with MIDI in. indexText() cuts these texts at the
    // first ":" and then at the first ",", so the words before those marks must stand alone:
    // "audio effect, no MIDI" is listed as "audio effect".
    if (dynamic_cast<BuiltinMidiFxBase*> (&device) != nullptr)
        return "MIDI effect: MIDI in and out; the audio passes unchanged";
    if (dynamic_cast<BuiltinInstrumentBase*> (&device) != nullptr)
        return "instrument: MIDI in, audio out";
    if (device.acceptsMidi() && device.producesMidi())
        return "audio effect with MIDI in and out";
    if (device.acceptsMidi())
        return "audio effect with MIDI in";
    if (device.producesMidi())
        return "audio effect with MIDI out";
    return "audio effect, no MIDI";
}

ParamFacts paramFacts (PluginBridge& bridge, juce::AudioProcessorParameter& param, const std::map<juce::String, juce::String>& units)
{
    ParamFacts p;
    // Null for a parameter without a range of its own. Its id then stays empty and its range keeps
    // the initial 0..1.
    auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (&param);
    p.id = ranged != nullptr ? ranged->getParameterID() : juce::String();
    p.name = param.getName (64);
    p.defaultNormalised = param.getDefaultValue();
    p.defaultText = param.getText (p.defaultNormalised, 64);
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (&param))
    {
        p.type = ParamType::choice;
        p.choices = choice->choices;
    }
    else if (dynamic_cast<juce::AudioParameterBool*> (&param) != nullptr)
        p.type = ParamType::onOff;
    else if (dynamic_cast<juce::AudioParameterInt*> (&param) != nullptr)
        p.type = ParamType::integer;
    if (ranged != nullptr)
    {
        const auto& range = ranged->getNormalisableRange();
        p.start = range.start;
        p.end = range.end;
        p.step = range.interval;
        p.skew = range.skew;
        p.defaultPlain = ranged->convertFrom0to1 (p.defaultNormalised);
        // The plain value halfway along the normalised scale, which a skew moves away from the
        // middle of the range. With 0..100 and a skew of 0.5 it is 100 times 0.5 squared, so 25.
        // mappingCell() prints it to make a skew readable.
        p.centre = ranged->convertFrom0to1 (0.5f);
    }
    if (auto it = units.find (p.id); it != units.end())
        p.unit = it->second;

    // What a set_param, a session value or a queued change with this key reaches, when that is another parameter:
    // a name that is another parameter's id reaches that one.
    auto elsewhere = [&] (const juce::String& key) -> juce::String {
        // Compares addresses, not ids, so the result is empty exactly when the key leads back to
        // this parameter. A key that reaches no parameter, or one without an id, gives "nothing".
        auto* reached = bridge.findParamUnlocked (key);
        if (reached == &param)
            return {};
        auto* other = dynamic_cast<juce::RangedAudioParameter*> (reached);
        return other != nullptr ? other->getParameterID() : juce::String ("nothing");
    };
    p.idReaches = elsewhere (p.id);
    p.nameReaches = elsewhere (p.name);
    return p;
}

DeviceFacts deviceFacts (const BuiltinKindRow& row, const char* family, const std::map<juce::String, juce::String>& headers,
                         const juce::File& sourceTree)
{
    DeviceFacts facts;
    facts.row = &row;
    facts.family = family;

    // A new bridge for each device, so values are read at their defaults and nothing set for one
    // device carries over to the next. It has to stay in scope while `device` and its parameters
    // are used; what goes into `facts` is copied.
    PluginBridge bridge; // loads the device as the engine does: layout, 48 kHz, 512 frames, prepared
    facts.loadError = bridge.loadBuiltin (row.kinds[0]);
    auto* device = bridge.deviceOnMessageThread();
    // A device that fails to load still returns its row, family and a reason, so it keeps its
    // place in the document instead of vanishing from it.
    if (device == nullptr)
    {
        if (facts.loadError.isEmpty())
            facts.loadError = "no device";
        return facts;
    }

    // Dereferencing makes typeid report the class the object really has, not the base class of the
    // pointer.
    facts.className = demangled (typeid (*device));
    if (auto it = headers.find (facts.className); it != headers.end())
    {
        facts.files.add (it->second);
        // Swaps the extension, so "a/Foo.h" looks for "a/Foo.cpp". The source is listed only if it
        // exists, which leaves a header-only device with one file.
        const auto cpp = it->second.upToLastOccurrenceOf (".", false, false) + ".cpp";
        if (sourceTree.getChildFile (cpp).existsAsFile())
            facts.files.add (cpp);
    }
    facts.role = roleOf (*device);
    facts.buses = busesOf (*device);
    facts.latencySamples = bridge.latency();
    facts.tailSeconds = device->getTailLengthSeconds();

    const auto table = unitTable();
    // Gives the conditional below an object to refer to when the kind has no units, so both
    // branches are references and no map is copied for each parameter.
    static const std::map<juce::String, juce::String> none;
    const auto units = table.find (row.kinds[0]);
    for (auto* param : device->getParameters())
        facts.params.push_back (paramFacts (bridge, *param, units != table.end() ? units->second : none));
    return facts;
}

// Scans the headers once for all devices. The order, families first and then the rows of each, is
// the order of the index and of the sections.
std::vector<DeviceFacts> everyDevice (const juce::File& sourceTree)
{
    const auto headers = classHeaders (sourceTree);
    std::vector<DeviceFacts> devices;
    for (const auto& family : families)
        for (const auto& row : family.rows())
            devices.push_back (deviceFacts (row, family.id, headers, sourceTree));
    return devices;
}

//==============================================================================
// The deliberate differences of docs/protocol.md, by what they are about.

struct Differences
{
    juce::StringArray everyDevice;
    std::map<juce::String, juce::StringArray> family; // by family id
    std::map<juce::String, juce::StringArray> device; // by first kind
};

juce::StringArray differenceLines (const juce::String& protocolDocument)
{
    juce::StringArray items;
    bool inside = false;
    for (const auto& line : juce::StringArray::fromLines (protocolDocument))
    {
        if (line.startsWith ("## "))
        {
            // Any other second-level heading ends the section. A "### " heading does not match the
            // "## " test, so it leaves the section open and is not taken as an item itself.
            inside = line.trim() == "## Deliberate differences";
            continue;
        }
        if (! inside)
            continue;
        // An item may run over several lines: "- a" followed by an indented "b" is joined into "a
        // b". A nested bullet is indented too, so it becomes part of its parent's text.
        if (line.startsWith ("- "))
            items.add (line.substring (2).trim());
        else if (line.startsWith ("  ") && ! items.isEmpty() && line.trim().isNotEmpty())
            items.getReference (items.size() - 1) << " " << line.trim();
    }
    return items;
}

/** The devices whose display names the text names as whole words, longest names first so that "Hybrid Reverb"
    does not also count as "Reverb". */
std::vector<const DeviceFacts*> devicesNamedIn (const juce::String& text, const std::vector<DeviceFacts>& devices)
{
    std::vector<const DeviceFacts*> byLength;
    for (const auto& d : devices)
        byLength.push_back (&d);
    // The stable sort leaves names of equal length in document order, which keeps the result the
    // same from run to run.
    std::stable_sort (byLength.begin(), byLength.end(), [] (auto* a, auto* b) {
        return juce::String (a->row->displayName).length() > juce::String (b->row->displayName).length();
    });

    // Names found are blanked out in this copy, so a shorter name cannot match inside a longer one
    // already counted.
    auto masked = text;
    std::vector<const DeviceFacts*> named;
    for (auto* d : byLength)
    {
        const juce::String name (d->row->displayName);
        for (int at = masked.indexOf (name); at >= 0; at = masked.indexOf (at + 1, name))
        {
            // The start of the text counts as a blank, and past the last character the string
            // yields its terminator, so a name at either edge is a whole word. A letter or digit
            // beside it rules it out: "Echo" is not found in "Echoes".
            const juce::juce_wchar before = at > 0 ? masked[at - 1] : (juce::juce_wchar) ' ';
            const juce::juce_wchar after = masked[at + name.length()];
            if (juce::CharacterFunctions::isLetterOrDigit (before) || juce::CharacterFunctions::isLetterOrDigit (after))
                continue;
            // A device named several times is returned once. The result runs from long names to
            // short, not in the order of the text.
            if (std::find (named.begin(), named.end(), d) == named.end())
                named.push_back (d);
            // Puts in as many blanks as it removes, so the positions the loop goes on from stay
            // valid.
            masked = masked.replaceSection (at, name.length(), juce::String::repeatedString (" ", name.length()));
        }
    }
    return named;
}

Differences differencesOf (const juce::String& protocolDocument, const std::vector<DeviceFacts>& devices)
{
    Differences found;
    for (const auto& item : differenceLines (protocolDocument))
    {
        // The subject is what stands before the first ": ", or the whole item when there is none.
        // It decides where the item goes.
        const auto subject = item.contains (": ") ? item.upToFirstOccurrenceOf (": ", false, false) : item;
        if (subject.equalsIgnoreCase ("Built-in devices"))
        {
            found.everyDevice.add (item);
            continue;
        }
        bool forFamily = false;
        for (const auto& family : families)
            if (subject.equalsIgnoreCase (family.heading))
            {
                found.family[family.id].add (item);
                forFamily = true;
            }
        // The subject has to name a device, though the item is then filed under every device its
        // full text names. "Reverb: unlike Hybrid Reverb, ..." appears under both, while "Timing:
        // the Reverb ..." appears under neither.
        if (forFamily || devicesNamedIn (subject, devices).empty())
            continue;
        for (auto* d : devicesNamedIn (item, devices))
            found.device[d->row->kinds[0]].add (item);
    }
    return found;
}

juce::String differenceList (const juce::String& lead, const juce::StringArray& items)
{
    // Returns nothing for an empty list, so no lead is left standing without items.
    if (items.isEmpty())
        return {};
    juce::String text = lead + " ([deliberate differences](protocol.md#deliberate-differences)):\n";
    // Two blanks nest the items under a lead that is itself a bullet, as in deviceText(). The
    // index and family texts have a plain lead and replace the indent.
    for (const auto& item : items)
        text << "  - " << item << "\n";
    return text;
}

//==============================================================================
// The generated text.

juce::String rangeCell (const ParamFacts& p)
{
    switch (p.type)
    {
        case ParamType::onOff: return "off, on";
        case ParamType::choice: return juce::String (p.choices.size()) + " choices";
        case ParamType::integer:
        case ParamType::floating: break;
    }
    // Reached by the two numeric types alone. A range of 0 to 20000 in Hz reads "0 .. 20000 Hz".
    return withUnit (shortest (p.start) + " .. " + shortest (p.end), p.unit);
}

juce::String defaultCell (const ParamFacts& p)
{
    juce::String plain;
    switch (p.type)
    {
        // Uses the same threshold that mappingCell() states for on/off parameters, n 0.5 and up
        // being on.
        case ParamType::onOff: plain = p.defaultNormalised >= 0.5f ? "on" : "off"; break;
        case ParamType::choice: plain = p.defaultText; break;
        case ParamType::integer:
        case ParamType::floating: plain = withUnit (onStep (p.defaultPlain, p.step), p.unit); break;
    }
    return plain + " (n " + rounded (p.defaultNormalised, 4) + ")";
}

juce::String stepsCell (const ParamFacts& p)
{
    switch (p.type)
    {
        case ParamType::onOff: return "2";
        case ParamType::integer: return "whole numbers";
        case ParamType::choice:
        {
            juce::StringArray listed;
            // Numbers the choices from 0, because that is the index the formulas in mappingCell()
            // give.
            for (int i = 0; i < p.choices.size(); ++i)
                listed.add (juce::String (i) + ": " + p.choices[i]);
            return listed.joinIntoString (", ");
        }
        case ParamType::floating: break;
    }
    return p.step > 0 ? "step " + shortest (p.step) : "continuous";
}

juce::String mappingCell (const ParamFacts& p)
{
    switch (p.type)
    {
        case ParamType::onOff: return "on from n 0.5";
        case ParamType::integer: return "linear, rounded";
        case ParamType::choice:
        {
            // The highest index. With three choices it is 2, so n 0.5 gives round(0.5 × 2) = 1,
            // and index 1 goes back to 1 / 2 = 0.5. With two choices the factor is 1, so the
            // shorter formula says the same.
            const auto last = juce::String (p.choices.size() - 1);
            if (p.choices.size() == 2)
                return "index = round(n), n = index";
            return p.choices.size() > 2 ? "index = round(n " + times + " " + last + "), n = index / " + last : "one choice";
        }
        case ParamType::floating: break;
    }
    // An exact comparison is enough here: 1 is the value that means no skew, and it is stored, not
    // computed.
    if (p.skew == 1.0f)
        return "linear";
    return "skew " + shortest (p.skew) + ", n 0.5 is " + withUnit (onStep (p.centre, p.step), p.unit);
}

juce::String paramNotes (const DeviceFacts& d)
{
    juce::String notes;
    for (const auto& p : d.params)
    {
        // The id comes first: if even the id leads elsewhere, the second note's advice to address
        // the parameter by its id would be wrong, so only one note is written for a parameter.
        if (p.idReaches.isNotEmpty())
            notes << "- " << code (p.id) << ": the key " << quoted (p.id) << " reaches " << code (p.idReaches)
                  << ", not this parameter.\n";
        else if (p.nameReaches.isNotEmpty())
            notes << "- " << code (p.id) << ": its name " << quoted (p.name) << " is the id of " << code (p.nameReaches)
                  << " and reaches that one; address this parameter by its id.\n";
    }
    return notes;
}

juce::String deviceText (const DeviceFacts& d, const Differences& differences)
{
    const auto& row = *d.row;
    juce::String text;
    juce::StringArray aliases;
    // Starts at 1 because slot 0 is the first kind, printed on its own. Unused slots are null and
    // are passed over.
    for (size_t i = 1; i < row.kinds.size(); ++i)
        if (row.kinds[i] != nullptr)
            aliases.add (code (row.kinds[i]));
    text << "- Kind: " << code (row.kinds[0]) << (aliases.isEmpty() ? "" : "; also " + aliases.joinIntoString (", ")) << "\n";
    text << "- Display name: " << quoted (row.displayName) << "\n";
    // Stops here because the facts below may never have been filled in.
    if (d.loadError.isNotEmpty())
        return text + "- Not loadable in this build: " + d.loadError + "\n";

    text << "- Role: " << d.role << "\n";
    text << "- Buses: " << d.buses << "\n";
    text << "- Latency at its defaults, 48 kHz: " << d.latencySamples << " samples";
    // Converts at the rate the latency was read at: 64 samples are 1000 × 64 / 48000, written as
    // 1.333 ms.
    if (d.latencySamples > 0)
        text << " (" << rounded (1000.0 * d.latencySamples / slotSampleRate, 3) << " ms)";
    // Infinity is tested first, since it is also greater than 0 and would otherwise be formatted
    // as a number of seconds.
    text << "; tail: "
         << (std::isinf (d.tailSeconds) ? juce::String ("unbounded") : d.tailSeconds > 0 ? rounded (d.tailSeconds, 3) + " s" : "none")
         << "\n";
    juce::StringArray files;
    for (const auto& f : d.files)
        files.add (code (f));
    text << "- Code: " << code (d.className) << " in " << (files.isEmpty() ? juce::String ("(not found)") : files.joinIntoString (", ")) << "\n";
    if (auto it = differences.device.find (row.kinds[0]); it != differences.device.end())
        text << differenceList ("- Departs on purpose", it->second);

    // The leading line break leaves a blank line after the bullets; without it a Markdown renderer
    // may take the table for part of the last bullet.
    text << "\n| id | name | range | default | steps or choices | text at default | normalised n to plain |\n"
         << "|---|---|---|---|---|---|---|\n";
    for (const auto& p : d.params)
        text << "| " << code (p.id) << " | " << p.name << " | " << rangeCell (p) << " | " << defaultCell (p) << " | "
             << stepsCell (p) << " | " << code (p.defaultText) << " | " << mappingCell (p) << " |\n";
    if (const auto notes = paramNotes (d); notes.isNotEmpty())
        text << "\n" << notes;
    return text;
}

juce::String indexText (const std::vector<DeviceFacts>& devices, const Differences& differences)
{
    // Counts the filled slots alone, so aliases are included and null slots are not.
    int kinds = 0;
    for (const auto& d : devices)
        for (const auto* k : d.row->kinds)
            kinds += k != nullptr ? 1 : 0;
    juce::String text;
    text << (int) devices.size() << " devices answer to " << kinds << " kind strings.\n\n";
    text << "| device | kinds | role |\n|---|---|---|\n";
    for (const auto& d : devices)
    {
        juce::StringArray names;
        for (const auto* k : d.row->kinds)
            if (k != nullptr)
                names.add (code (k));
        const juce::String name (d.row->displayName);
        // The link works only while the section's heading is this same display name. A device that
        // did not load has no role, which leaves the last cell empty.
        text << "| [" << name << "](#" << anchorOf (name) << ") | " << names.joinIntoString (", ") << " | "
             << d.role.upToFirstOccurrenceOf (":", false, false).upToFirstOccurrenceOf (",", false, false) << " |\n";
    }
    if (! differences.everyDevice.isEmpty())
        text << "\n" << differenceList ("Every built-in device departs on purpose", differences.everyDevice).replace ("\n  - ", "\n- ");
    return text;
}

// Lays out the document: index, then each family followed by its devices. The ids matter more than
// the headings, because hand-written text is found again by id. A new heading keeps its prose,
// while a changed id loses it. The "family:" prefix keeps family ids apart from device kinds.
std::vector<Section> sectionsFor (const std::vector<DeviceFacts>& devices, const Differences& differences)
{
    std::vector<Section> sections;
    sections.push_back ({ "index", "## The devices", indexText (devices, differences) });
    for (const auto& family : families)
    {
        juce::String familyText;
        if (auto it = differences.family.find (family.id); it != differences.family.end())
            familyText = differenceList ("These devices depart on purpose", it->second)
                             .replace ("\n  - ", "\n- ");
        sections.push_back ({ juce::String ("family:") + family.id, juce::String ("## ") + family.heading, familyText });
        for (const auto& d : devices)
            if (d.family == family.id)
                sections.push_back ({ d.row->kinds[0], juce::String ("### ") + d.row->displayName, deviceText (d, differences) });
    }
    return sections;
}

//==============================================================================
// The document.

struct Parts
{
    juce::StringArray before, after;   // outside the devices' part, markers excluded
    juce::StringArray region;          // between the markers
    bool marked = false;
};

// Splits the document at the first begin marker and the first end marker after it. The other
// readers of a document go through this, so they agree on where the region lies.
Parts partsOf (const juce::String& document)
{
    Parts parts;
    const auto lines = juce::StringArray::fromLines (document);
    int begin = -1, end = -1;
    for (int i = 0; i < lines.size(); ++i)
    {
        if (begin < 0 && lines[i].startsWith (beginMarker))
            begin = i;
        else if (begin >= 0 && lines[i].trim() == endMarker)
        {
            end = i;
            break;
        }
    }
    // Without a complete pair of markers the whole document counts as text before the region. The
    // region stays empty, no hand-written text is found, and regenerate() adds a new region at the
    // end.
    if (begin < 0 || end < 0)
    {
        parts.before = lines;
        while (! parts.before.isEmpty() && parts.before[parts.before.size() - 1].trim().isEmpty())
            parts.before.remove (parts.before.size() - 1);
        return parts;
    }
    parts.marked = true;
    // The two marker lines fall into the region with the rest and are then removed as its first
    // and last line. The end always comes after the begin, so the region has at least those two.
    for (int i = 0; i < lines.size(); ++i)
        (i < begin ? parts.before : i > end ? parts.after : parts.region).add (lines[i]);
    parts.region.remove (0);
    parts.region.remove (parts.region.size() - 1);
    return parts;
}

// Drops blank space at both ends and keeps the blank lines between. This stops empty lines from
// piling up each time the document is rebuilt.
juce::String trimmedLines (const juce::StringArray& lines)
{
    return lines.joinIntoString ("\n").trim();
}

juce::String idOf (const juce::String& markerLine, const juce::String& start)
{
    // Turns "<!-- generated: delay -->" into "delay".
    return markerLine.trim().fromFirstOccurrenceOf (start, false, false).upToLastOccurrenceOf (" -->", false, false).trim();
}

struct Hand
{
    std::map<juce::String, juce::String> before; // under the heading, above the generated text
    std::map<juce::String, juce::String> after;  // below it, up to the next heading
};

// Walks the region once, gathering lines in `pending` until it is known where they belong: a start
// marker files them above that section's generated text, a heading or the end of the region files
// them below the previous section's.
Hand handWritten (const juce::String& document)
{
    Hand hand;
    juce::StringArray pending;
    juce::String lastSection;
    bool inGenerated = false;
    for (const auto& line : partsOf (document).region)
    {
        // Tested before anything else, so a generated line beginning with "#" is not taken for a
        // heading. The end marker clears the flag and is itself skipped.
        if (inGenerated)
        {
            inGenerated = ! line.trim().startsWith (sectionEnd);
            continue;
        }
        // Closes the section before it. The heading line is not collected, since regenerate()
        // writes headings from the sections.
        if (line.startsWith ("#"))
        {
            if (lastSection.isNotEmpty() && trimmedLines (pending).isNotEmpty())
                hand.after[lastSection] = trimmedLines (pending);
            pending.clear();
            lastSection.clear();
            continue;
        }
        if (line.trim().startsWith (sectionStart))
        {
            const auto id = idOf (line, sectionStart);
            // Stored even when empty, which is why regenerate() checks the text as well as the
            // key.
            hand.before[id] = trimmedLines (pending);
            pending.clear();
            lastSection = id;
            inGenerated = true;
            continue;
        }
        pending.add (line);
    }
    // The last section has no heading after it to file its closing text, so that is done here.
    if (lastSection.isNotEmpty() && trimmedLines (pending).isNotEmpty())
        hand.after[lastSection] = trimmedLines (pending);
    return hand;
}
} // namespace

juce::String shortest (float value)
{
    char digits[64];
    // With no precision given, to_chars writes the fewest digits that read back as the same float,
    // so 0.1f is "0.1" and not "0.100000001". The fixed format rules out exponents. The largest
    // float has 39 digits and the smallest need fewer than 60 characters, so the buffer is large
    // enough.
    const auto result = std::to_chars (digits, digits + sizeof (digits), value, std::chars_format::fixed);
    // to_chars writes no terminator, so the length comes from the end pointer.
    juce::String text (digits, (size_t) (result.ptr - digits));
    return text == "-0" ? juce::String ("0") : text;
}

std::map<juce::String, juce::String> proseOf (const juce::String& document)
{
    // Gives the text above each generated block, with an empty string where there is none. Text
    // below a block is not included.
    return handWritten (document).before;
}

std::vector<Section> generatedSections (const juce::String& protocolDocument, const juce::File& sourceTree)
{
    // Loads every device in turn, so a call is slow. The sections hold copies and do not depend on
    // the devices afterwards.
    const auto devices = everyDevice (sourceTree);
    return sectionsFor (devices, differencesOf (protocolDocument, devices));
}

std::map<juce::String, juce::String> documentedSections (const juce::String& document)
{
    std::map<juce::String, juce::String> sections;
    juce::String id;
    juce::StringArray body;
    for (const auto& line : partsOf (document).region)
    {
        const auto trimmed = line.trim();
        // An empty id means "outside a block", so a start marker counts only there and lines
        // between blocks are ignored.
        if (id.isEmpty() && trimmed.startsWith (sectionStart))
        {
            id = idOf (trimmed, sectionStart);
            body.clear();
        }
        else if (id.isNotEmpty() && trimmed.startsWith (sectionEnd))
        {
            // Stored at the end marker and trimmed, so a block that is never closed is left out. A
            // section's generated text ends in a line break and has to be trimmed too before the
            // two are compared.
            sections[id] = trimmedLines (body);
            id.clear();
        }
        else if (id.isNotEmpty())
            body.add (line);
    }
    return sections;
}

juce::String regenerate (const juce::String& document, const juce::String& protocolDocument, const juce::File& sourceTree)
{
    // Both readings of the old document are taken before any output is built, as the new text
    // replaces the region entirely.
    const auto parts = partsOf (document);
    const auto hand = handWritten (document);

    juce::String text = trimmedLines (parts.before) + "\n\n" + beginLine + "\n";
    // Goes by the sections the devices give now, not by those in the old document. Prose filed
    // under an id that is no longer generated is therefore not written out.
    for (const auto& section : generatedSections (protocolDocument, sourceTree))
    {
        text << "\n" << section.heading << "\n\n";
        if (auto it = hand.before.find (section.id); it != hand.before.end() && it->second.isNotEmpty())
            text << it->second << "\n\n";
        // The markers are written even when there is no generated text, as for a family without
        // differences. They carry the id by which the next run finds the prose around them.
        text << sectionStart << section.id << " -->\n";
        if (section.text.trim().isNotEmpty())
            text << section.text.trim() << "\n";
        text << sectionEnd << section.id << " -->\n";
        // Needs no test for empty text, because handWritten() stores an entry here only when there
        // is some.
        if (auto it = hand.after.find (section.id); it != hand.after.end())
            text << "\n" << it->second << "\n";
    }
    text << "\n" << endMarker << "\n";
    if (const auto after = trimmedLines (parts.after); after.isNotEmpty())
        text << "\n" << after << "\n";
    return text;
}

std::vector<juce::String> tableProblems()
{
    std::vector<juce::String> problems;
    // Position in the factory's table, carried on across the families so that their rows laid end
    // to end are compared with it one by one.
    size_t listed = 0;
    for (const auto& family : families)
        for (const auto& row : family.rows())
        {
            const auto& all = builtinKindTable();
            // The bounds test comes first, as the families may have more rows than the factory.
            // The kinds are compared as pointers, so both tables must hold the very same string.
            if (listed >= all.size() || all[listed].kinds[0] != row.kinds[0])
                problems.push_back (juce::String ("the factory does not match kinds in the order of the families here, at ") + row.kinds[0]);
            ++listed;
        }
    // The loop above sees only listed families, so a family missing at the end of the list shows
    // up as a difference in count.
    if (listed != builtinKindTable().size())
        problems.push_back ("the factory has " + juce::String ((int) builtinKindTable().size()) + " rows, the families here "
                            + juce::String ((int) listed) + ": add the new family to the generator's list");

    // A working copy: each entry is crossed off as its parameter is found, and what remains at the
    // end is out of date.
    auto table = unitTable();
    for (const auto& row : builtinKindTable())
    {
        auto device = row.create != nullptr ? row.create() : nullptr;
        if (device == nullptr)
            continue;
        const juce::String kind (row.kinds[0]);
        auto units = table.find (kind);
        for (auto* param : device->getParameters())
        {
            auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (param);
            // On/off and choice parameters are shown without a unit and need no entry. Float and
            // integer ones remain, along with other ranged types.
            if (ranged == nullptr || dynamic_cast<juce::AudioParameterBool*> (param) != nullptr
                || dynamic_cast<juce::AudioParameterChoice*> (param) != nullptr)
                continue;
            const auto id = ranged->getParameterID();
            // The missing kind is tested first, because the iterator may not be dereferenced then.
            // In that case each numeric parameter is reported separately.
            if (units == table.end() || units->second.count (id) == 0)
                problems.push_back (kind + "." + id + " has no unit entry: add it to scripts/devices-doc/DeviceUnits.cpp (an empty unit for a plain number)");
            else
                units->second.erase (id);
        }
        if (units != table.end())
        {
            for (const auto& [id, unit] : units->second)
                problems.push_back (kind + "." + id + " has a unit entry but is not a numeric parameter of the device");
            // Removed only after its left-over entries have been reported, so the last loop sees
            // just the kinds that no device above was matched with.
            table.erase (units);
        }
    }
    for (const auto& [kind, units] : table)
        problems.push_back ("the unit table names " + kind + ", which is no kind of the factory");
    return problems;
}
} // namespace DevicesDoc
