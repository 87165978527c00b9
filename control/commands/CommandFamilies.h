#pragma once
// Each family of control commands registers its bodies in a file of its own under control/commands/.
// The server calls every registration below once, at construction. A command left without a body answers
// "<cmd>: not available yet"; the dispatcher (ControlDispatch.cpp) has already read the request's keys and
// chosen the route, so a body only does the work:
// - inline bodies build their reply with CommandRequest::ok / fail;
// - message-thread job bodies get the values the dispatcher read (an object, keys named as in the request) and fill
//   the AsyncReply: error text, payload, and flag for play (playing after the job) and open_editor (window open);
//   record_stop's payload is {"result": <the stop result>, "status": <full status after the stop>};
// - heavy bodies (set_session, patch_session on the message thread; bounce, freeze_track, bounce_track_in_place on a
//   job thread) return the complete reply line built with ControlServer::makeOk / makeFail and job.requestId;
//   a render body raises job.renderStarted while the render it started runs;
// - posted bodies run on the message thread after the reply was sent.

#include "control/ControlServer.h"

namespace orvantix
{

// Transport, live controls, engine settings, audio device and application commands.
void registerTransportCommands (ControlServer::CommandBodies& bodies);
// Plug-in and device-instance commands, plug-in scan and safety commands.
void registerPluginCommands (ControlServer::CommandBodies& bodies);
// set_session, patch_session, set_mixer.
void registerSessionCommands (ControlServer::CommandBodies& bodies);

inline void registerAllCommandFamilies (ControlServer::CommandBodies& bodies)
{
    registerTransportCommands (bodies);
    registerPluginCommands (bodies);
    registerSessionCommands (bodies);
}

} // namespace orvantix
