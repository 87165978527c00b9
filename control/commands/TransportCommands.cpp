#include "control/commands/CommandFamilies.h"

namespace orvantix
{

void registerTransportCommands (ControlServer::CommandBodies& bodies)
{
    bodies.addInline ("ping", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) { return req.ok(); });

    // Both end the program: the message loop stops and the shell shuts down.
    auto stopLoop = [] (HostEngine*) {
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
            mm->stopDispatchLoop();
    };
    bodies.addPosted ("quit", stopLoop);
    bodies.addPosted ("close_editor", stopLoop);
}

} // namespace orvantix
