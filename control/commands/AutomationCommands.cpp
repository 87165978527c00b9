// Automation modes, touches and recorded values (control thread). get_automation_mode and record_automation answer
// with built replies (ControlServer::makeBuilt, the requestId echoed); the engine takes its session mutex around
// touches and recording, which a session apply holds while it loads samples: those commands run on the server's
// waiter thread while the mutex is busy, so no other connection waits for it.
// A target whose owner, device or parameter id is longer than 63 bytes could never match what it names: it is
// refused with an error rather than accepted and silently never played.

#include "control/commands/CommandFamilies.h"

namespace orvantix
{

namespace
{
orvantix::platform::RecursivePriorityMutex* sessionLock (EngineControllers* c) { return c != nullptr ? &c->sessionMutex : nullptr; }
} // namespace

void registerAutomationCommands (CommandTable& table)
{
    table.add (inlineCommand ("set_automation_mode", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.automation.setAutomationMode (req.text ("mode"));
        return req.ok();
    })).takesLock (sessionLock));
    table.add (inlineCommand ("get_automation_mode", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        return ControlServer::makeBuilt ("mode", c.automation.getAutomationMode(), req.requestId);
    })));
    table.add (inlineCommand ("reenable_automation", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.automation.reenableAutomation (req.integerOr ("targetId", 0));
        return req.ok();
    })).takesLock (sessionLock));
    table.add (inlineCommand ("begin_automation_touch", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        const auto result = c.automation.beginAutomationTouch (req.integer ("targetId"), req.value ("target"));
        return result.ok ? req.ok() : req.fail (result.error);
    })).takesLock (sessionLock));
    table.add (inlineCommand ("end_automation_touch", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.automation.endAutomationTouch (req.integer ("targetId"));
        return req.ok();
    })).takesLock (sessionLock));
    table.add (inlineCommand ("record_automation", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        const auto result = c.automation.recordAutomationValue (req.integer ("targetId"), req.value ("target"), req.number ("beat"),
                                                     (float) req.number ("value"));
        return result.ok ? ControlServer::makeBuilt ("wrote", result.wrote, req.requestId) : req.fail (result.error);
    })).takesLock (sessionLock));
}

} // namespace orvantix
