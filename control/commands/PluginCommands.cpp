#include "control/commands/CommandFamilies.h"

namespace orvantix
{

// Bodies of load_plugin, unload_plugin, set_note_target, set_param, list_params, get_plugin_state,
// set_plugin_state, open_editor, close_editor_instance, load_builtin_ir, scan_plugins and the plug-in safety
// commands (quarantine_plugin, clear_plugin_quarantine, list_plugin_quarantine, set_sandbox).
void registerPluginCommands (ControlServer::CommandBodies&)
{
}

} // namespace orvantix
