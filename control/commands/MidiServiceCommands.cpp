// MIDI devices, control surfaces, MIDI learn, clock, the tempo follower and MIDI capture. The MIDI services are not
// built yet: these records read their arguments and answer "<cmd>: not available yet" until their bodies are
// added here.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{
namespace
{
// The follower's input pair: "3/4" or "1" is pair 1, "5/6" or "2" pair 2, "7/8" or "3" pair 3, else pairIndex.
int tempoFollowerPair (const CommandRequest& req)
{
    const auto pair = req.text ("inputPair");
    if (pair == "3/4" || pair == "1")
        return 1;
    if (pair == "5/6" || pair == "2")
        return 2;
    if (pair == "7/8" || pair == "3")
        return 3;
    return req.integerOr ("pairIndex", 0);
}
} // namespace

void registerMidiServiceCommands (CommandTable& table)
{
    table.add (messageJob ("list_midi_devices", 3000, {}, JobReply::built ("devices")));

    // Without its key the whole request object is the preferences document.
    table.add (messageJob ("set_midi_prefs", 5000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("prefs", req.has ("prefs") ? req.value ("prefs") : req.request);
                               return juce::String();
                           },
                           JobReply::ok()));

    table.add (messageJob ("set_midi_remote_map", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("bindings", req.arrayCopy ("bindings"));
                               return juce::String();
                           },
                           JobReply::ok()));

    table.add (messageJob ("dump_midi_surface", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("slot", req.integerOr ("slot", 0));
                               return juce::String();
                           },
                           JobReply::ok()));

    table.add (messageJob ("set_tempo_follower", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               const bool enabled = req.flagOr ("enabled", true);
                               values.setProperty ("enabled", enabled);
                               values.setProperty ("pairIndex", tempoFollowerPair (req));
                               values.setProperty ("running", req.flagOr ("running", enabled));
                               return juce::String();
                           },
                           JobReply::ok()));

    for (const char* name : { "set_midi_learn", "resync_external_hardware", "midi_services_status", "consume_midi_learned",
                              "capture_midi_status", "capture_midi_consume", "capture_midi_cancel", "capture_midi_drain" })
        table.add (inlineCommand (name));
}

} // namespace orvantix
