// The primary MIDI sequence (message-thread jobs, 3 s wait): set_midi_sequence replaces it, clear_midi_sequence
// empties it and releases the notes it still holds at the next block.

#include "control/commands/CommandFamilies.h"
#include "engine/HostEngine.h"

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
                           onEngine ([] (HostEngine& e, const juce::var& values, AsyncReply&) { e.setMidiSequence (values); })));

    table.add (messageJob ("clear_midi_sequence", 3000, {}, JobReply::ok(),
                           onEngine ([] (HostEngine& e, const juce::var&, AsyncReply&) { e.clearMidiSequence(); })));
}

} // namespace orvantix
