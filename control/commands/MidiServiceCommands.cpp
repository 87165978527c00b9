// Control thread (inline bodies and argument readers) and message thread (job bodies): MIDI devices and
// preferences, control surfaces, the remote map, MIDI learn, the tempo follower, resynchronising external hardware
// and MIDI capture.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{
namespace
{
// The follower's input pair: "3/4" or "1" is pair 1, "5/6" or "2" pair 2, "7/8" or "3" pair 3, else pairIndex.
int tempoFollowerPair (const CommandRequest& req)
{
    // Labels are compared as whole strings, so "3/4" gives 1 while "3" gives 3. The channel labels
    // are tested together with the plain numbers, and a match here wins over any pairIndex in the
    // same request.
    const auto pair = req.text ("inputPair");
    if (pair == "3/4" || pair == "1")
        return 1;
    if (pair == "5/6" || pair == "2")
        return 2;
    if (pair == "7/8" || pair == "3")
        return 3;
    // Reached for a missing inputPair and also for one that matches nothing above, such as "1/2".
    // The result is then pairIndex as sent, or 0 without it.
    return req.integerOr ("pairIndex", 0);
}

juce::var payloadOf (const char* key, const juce::var& value)
{
    // The var returned below holds a counted reference to this object, so the object lives as long
    // as some var refers to it and is never deleted by hand.
    auto* o = new juce::DynamicObject();
    o->setProperty (key, value);
    return juce::var (o);
}
} // namespace

// A message job works in two steps: its reader copies the arguments into values on the control
// thread, and its body later sees only those values on the message thread. Both must spell a key
// alike, since a key that is not there reads as a void var and casts to 0 or false without an
// error. The inline commands read the request directly and answer at once.
void registerMidiServiceCommands (CommandTable& table)
{
    table.add (messageJob ("list_midi_devices", 3000, {}, JobReply::built ("devices"),
                           onControls ([] (EngineControllers& c, const juce::var&, AsyncReply& reply) { reply.payload = c.midi.listDevices(); })));

    // Without its key the whole request object is the preferences document.
    table.add (messageJob ("set_midi_prefs", 5000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               // Either form ends up under the one key "prefs", so the body need
                               // not know which the client sent.
                               values.setProperty ("prefs", req.has ("prefs") ? req.value ("prefs") : req.request);
                               return juce::String();
                           },
                           JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& values, AsyncReply&) { c.engineMidi.setMidiPrefs (values["prefs"]); })));

    table.add (messageJob ("set_midi_remote_map", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("bindings", req.arrayCopy ("bindings"));
                               // An empty string accepts the arguments; a reader that refuses them
                               // returns the error text instead.
                               return juce::String();
                           },
                           JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& values, AsyncReply&) { c.midi.setRemoteMap (values["bindings"]); })));

    table.add (messageJob ("dump_midi_surface", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("slot", req.integerOr ("slot", 0));
                               return juce::String();
                           },
                           JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& values, AsyncReply& reply) {
                               // The returned text goes straight into the reply's error, where
                               // empty stands for success.
                               reply.error = c.midi.dumpSurface ((int) values["slot"]);
                           })));

    table.add (messageJob ("set_tempo_follower", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               const bool enabled = req.flagOr ("enabled", true);
                               values.setProperty ("enabled", enabled);
                               // Resolved to a number here, because the body has no access to the
                               // request's inputPair.
                               values.setProperty ("pairIndex", tempoFollowerPair (req));
                               // Without "running" the follower runs exactly when enabled: an
                               // empty request gives true and true, and enabled:false alone gives
                               // false and false. An explicit "running" is passed on even when it
                               // differs.
                               values.setProperty ("running", req.flagOr ("running", enabled));
                               return juce::String();
                           },
                           JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& values, AsyncReply&) {
                               c.engineMidi.setTempoFollower ((bool) values["enabled"], (int) values["pairIndex"], (bool) values["running"]);
                           })));

    // "armed" wins when present.
    table.add (inlineCommand ("set_midi_learn", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // Presence decides, not the value: armed:false with enabled:true disarms.
        c.midi.setLearnArmed (req.has ("armed") ? req.flag ("armed") : req.flag ("enabled"));
        return req.ok();
    })));
    table.add (inlineCommand ("consume_midi_learned", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // The learned source is wrapped in an object so that the reply carries it under a named
        // key; the status commands below hand over their var as it is.
        return req.ok (payloadOf ("source", c.midi.consumeLearnedSource()));
    })));
    table.add (inlineCommand ("resync_external_hardware", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.midi.requestResync (req.numberOr ("beats", 0.0));
        return req.ok();
    })));
    table.add (inlineCommand ("midi_services_status", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        return req.ok (c.midi.statusVar());
    })));
    table.add (inlineCommand ("capture_midi_status", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        return req.ok (c.capture.statusVar());
    })));
    table.add (inlineCommand ("capture_midi_consume", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        return req.ok (c.engineMidi.consumeCaptureMidi());
    })));
    table.add (inlineCommand ("capture_midi_cancel", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.capture.cancel();
        return req.ok (c.capture.statusVar());   // the status after the discard
    })));
    table.add (inlineCommand ("capture_midi_drain", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // Without closeOpen the drain is asked for with false.
        return req.ok (c.engineMidi.drainCaptureMidiAbsolute (req.flagOr ("closeOpen", false)));
    })));
}

} // namespace orvantix
