// Automation modes, touches and recorded values (control thread). get_automation_mode and record_automation answer
// with built replies (ControlServer::makeBuilt, the requestId echoed); the engine takes its session mutex around touches and recording.
// A target whose owner, device or parameter id is longer than 63 bytes could never match what it names: it is
// refused with an error rather than accepted and silently never played.

#include "control/commands/CommandFamilies.h"
#include "engine/HostEngine.h"

namespace orvantix
{

void registerAutomationCommands (CommandTable& table)
{
    table.add (inlineCommand ("set_automation_mode", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.setAutomationMode (req.text ("mode"));
        return req.ok();
    })));
    table.add (inlineCommand ("get_automation_mode", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        return ControlServer::makeBuilt ("mode", e.getAutomationMode(), req.requestId);
    })));
    table.add (inlineCommand ("reenable_automation", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.reenableAutomation (req.integerOr ("targetId", 0));
        return req.ok();
    })));
    table.add (inlineCommand ("begin_automation_touch", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const auto result = e.beginAutomationTouch (req.integer ("targetId"), req.value ("target"));
        return result.ok ? req.ok() : req.fail (result.error);
    })));
    table.add (inlineCommand ("end_automation_touch", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.endAutomationTouch (req.integer ("targetId"));
        return req.ok();
    })));
    table.add (inlineCommand ("record_automation", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const auto result = e.recordAutomationValue (req.integer ("targetId"), req.value ("target"), req.number ("beat"),
                                                     (float) req.number ("value"));
        return result.ok ? ControlServer::makeBuilt ("wrote", result.wrote, req.requestId) : req.fail (result.error);
    })));
}

} // namespace orvantix
