// Automation modes, touches and recorded values (control thread). Automation recording is not built yet: these
// records answer "<cmd>: not available yet" until their bodies are added here. get_automation_mode and
// record_automation answer with built replies (ControlServer::makeBuilt); begin_automation_touch and the end of a
// touch hold the engine's session mutex while they run.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{

void registerAutomationCommands (CommandTable& table)
{
    for (const char* name : { "set_automation_mode", "get_automation_mode", "reenable_automation", "begin_automation_touch",
                              "end_automation_touch", "record_automation" })
        table.add (inlineCommand (name));
}

} // namespace orvantix
