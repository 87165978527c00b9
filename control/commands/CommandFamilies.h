#pragma once
// The families of control commands. Each family file under control/commands/ adds the records of its commands to
// the table (how to write a record: control/CommandTable.h); the program's table registers every family once.

#include "control/CommandTable.h"

namespace orvantix
{

// Transport, live controls, engine settings, audio device and application commands.
void registerTransportCommands (CommandTable& table);
// Plug-in and device-instance commands, plug-in scan and safety commands.
void registerPluginCommands (CommandTable& table);
// set_session, patch_session, set_mixer.
void registerSessionCommands (CommandTable& table);
// Sample loading, peaks and sample analysis.
void registerSampleCommands (CommandTable& table);
// The primary MIDI sequence.
void registerSequenceCommands (CommandTable& table);
// Recording, bounce, freeze and bounce in place.
void registerRecordingCommands (CommandTable& table);
// Automation modes, touches and recorded values.
void registerAutomationCommands (CommandTable& table);
// MIDI devices, control surfaces, MIDI learn, clock, tempo follower and MIDI capture.
void registerMidiServiceCommands (CommandTable& table);

inline void registerAllCommandFamilies (CommandTable& table)
{
    registerTransportCommands (table);
    registerPluginCommands (table);
    registerSessionCommands (table);
    registerSampleCommands (table);
    registerSequenceCommands (table);
    registerRecordingCommands (table);
    registerAutomationCommands (table);
    registerMidiServiceCommands (table);
}

} // namespace orvantix
