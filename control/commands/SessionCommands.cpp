#include "control/commands/CommandFamilies.h"

namespace orvantix
{

// Bodies of set_session and patch_session (heavy jobs on the message thread) and set_mixer.
void registerSessionCommands (ControlServer::CommandBodies&)
{
}

} // namespace orvantix
