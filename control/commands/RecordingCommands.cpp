// Recording, bounce, freeze and bounce in place.
// A render body runs on a job thread of its own with a copy of the whole request; the engine raises
// job.renderStarted while the render it started runs, so that a closing client stops only its own render
// (cancel_bounce and the table's cancelRender, in TransportCommands.cpp, ask the engine to cancel).

#include "control/commands/CommandFamilies.h"
#include "platform/AppFolders.h"
#include "render/OfflineRenderRequest.h"

namespace orvantix
{
namespace
{
// record_stop's job hands back {"result": <the stop result>, "status": <full status after the stop>}; the reply is
// the status with every key of the result written over it, and the requestId when the request had one.
juce::String recordStopReply (const CommandRequest& req, const AsyncReply& r)
{
    const auto result = r.payload.getProperty ("result", {});
    auto* resultObj = result.getDynamicObject();
    if (resultObj == nullptr)
        return req.fail ("record_stop failed");
    if (! (bool) resultObj->getProperty ("ok"))
        return req.fail (resultObj->getProperty ("error").toString());
    const auto status = r.payload.getProperty ("status", {});
    juce::var merged = status.getDynamicObject() != nullptr ? status.clone() : juce::var (new juce::DynamicObject());
    for (auto& prop : resultObj->getProperties())
        merged.getDynamicObject()->setProperty (prop.name, prop.value);
    if (! req.requestId.isVoid())
        merged.getDynamicObject()->setProperty ("requestId", req.requestId);
    return ControlServer::toJsonLine (merged);
}

// A render that failed: its text, and the files it completed before the failure (the stems before it) named in the
// text (but for a cancel) and listed in "files" as a success lists them; whatever stood at the failed file's path is as
// it was.
juce::String renderFailure (const RenderResult& result, const juce::var& requestId)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", false);
    auto error = result.error;
    // "Cancelled" stays the whole text of a cancel: clients match it.
    if (! result.files.empty() && ! result.cancelled)
    {
        juce::StringArray names;
        for (const auto& f : result.files)
            names.add (juce::File (f.path).getFileName());
        error << " (completed before it: " << names.joinIntoString (", ") << ")";
    }
    out->setProperty ("error", error);
    if (result.cancelled)
        out->setProperty ("code", "cancelled");
    if (! result.files.empty())
        out->setProperty ("files", OfflineRender::resultPayload (result, false, {})["files"]);
    if (! requestId.isVoid())
        out->setProperty ("requestId", requestId);
    return ControlServer::toJsonLine (reply);
}

// The body of one render command: 0 bounce, 1 freeze_track, 2 bounce_track_in_place.
ControlsHeavyBody renderBody (int destination)
{
    namespace Key = OfflineRender::Keys::Request;
    return [destination] (EngineControllers& c, const juce::var& command, ControlServer::HeavyJob& job) {
        const auto request = destination == 0
                                 ? OfflineRender::parseRequest (command, platform::fileFromUserPath (command.getProperty (Key::path, {}).toString()))
                                 : OfflineRender::trackRenderRequest (destination, command, juce::Time::currentTimeMillis());
        const auto result = c.render.bounce (request, &job.renderStarted);
        if (result.error.isNotEmpty())
            return renderFailure (result, job.requestId);
        return ControlServer::makeOk (OfflineRender::resultPayload (result, destination != 0, command.getProperty (Key::trackId, {}).toString()),
                                      job.requestId);
    };
}
} // namespace

void registerRecordingCommands (CommandTable& table)
{
    table.add (jobThread ("bounce", ReadArguments::wholeRequest, onControls (renderBody (0))).heavy());
    table.add (jobThread ("freeze_track", ReadArguments::wholeRequest, onControls (renderBody (1))).heavy());
    table.add (jobThread ("bounce_track_in_place", ReadArguments::wholeRequest, onControls (renderBody (2))).heavy());

    table.add (messageJob ("set_input_armed", 8000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("armed", req.has ("armed") ? req.flag ("armed") : req.flag ("enabled"));
                               values.setProperty ("trackId", req.has ("trackId") ? req.text ("trackId") : req.textOr ("paramId", {}));
                               return juce::String();
                           },
                           JobReply::payload(), onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& r) {
                               r.error = c.recording.setInputArmed ((bool) args["armed"], args["trackId"].toString());
                               if (r.error.isEmpty())
                                   r.payload = c.status.getStatus();
                           })));

    table.add (messageJob ("record_start", 8000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("path", req.text ("path"));
                               values.setProperty ("startTransport", req.flagOr ("startTransport", true));
                               values.setProperty ("bitDepth", req.integerOr ("bitDepth", 24));
                               return juce::String();
                           },
                           JobReply::payload(), onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& r) {
                               r.error = c.recording.recordStart (args["path"].toString(), (bool) args["startTransport"], (int) args["bitDepth"]);
                               if (r.error.isEmpty())
                               {
                                   r.payload = c.status.getStatus();
                                   // A take an earlier process left unfinished at this path, moved to a file of its own.
                                   if (const auto& recovered = c.takes.recoveredTakeFile(); recovered != juce::File())
                                       r.payload.getDynamicObject()->setProperty ("recoveredTake", recovered.getFullPathName());
                               }
                           })));

    // Finishing a long take can outlast the command's wait: the wait goes on while the take is still being
    // written, so the reply tells what became of it.
    table.add (messageJob ("record_stop", 30000, {}, recordStopReply, onControls ([] (EngineControllers& c, const juce::var&, AsyncReply& r) {
                   auto* payload = new juce::DynamicObject();
                   r.payload = juce::var (payload);
                   payload->setProperty ("result", c.recording.recordStop());
                   payload->setProperty ("status", c.status.getStatus());
               })).waitWhileProgressing ([] (EngineControllers* c) { return c != nullptr ? c->takes.finishProgress() : (uint64_t) 0; }));
}

} // namespace orvantix
