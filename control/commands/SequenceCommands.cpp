// The primary MIDI sequence (message-thread jobs, 3 s wait): set_midi_sequence replaces it, clear_midi_sequence
// empties it and releases the notes it still holds at the next block.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{

void registerSequenceCommands (CommandTable& table)
{
    table.add (messageJob ("set_midi_sequence", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("loopBeats", req.numberOr ("loopBeats", 16.0));
                               values.setProperty ("notes", req.arrayCopy ("notes"));
                               return juce::String();
                           },
                           JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& values, AsyncReply&) { c.session.setMidiSequence (values); })));

    table.add (messageJob ("clear_midi_sequence", 3000, {}, JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var&, AsyncReply&) { c.session.clearMidiSequence(); })));
}

} // namespace orvantix
