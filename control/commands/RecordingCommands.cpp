// Recording, bounce, freeze and bounce in place. The offline renderer is not built yet: its records read their
// arguments and answer "<cmd>: not available yet" until their bodies are added here.
// A render body runs on a job thread of its own with a copy of the whole request; it raises job.renderStarted
// while the render it started runs, so that a closing client stops only its own render (cancel_bounce and the
// table's cancelRender, in TransportCommands.cpp, raise the engine's cancel flag).

#include "control/commands/CommandFamilies.h"
#include "engine/HostEngine.h"

namespace orvantix
{
namespace
{
// record_stop's job hands back {"result": <the stop result>, "status": <full status after the stop>}; the reply is
// the status with every key of the result written over it, without requestId.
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
    return ControlServer::toJsonLine (merged);
}
} // namespace

void registerRecordingCommands (CommandTable& table)
{
    for (const char* name : { "bounce", "freeze_track", "bounce_track_in_place" })
        table.add (jobThread (name, ReadArguments::wholeRequest).heavy());

    table.add (messageJob ("set_input_armed", 8000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("armed", req.has ("armed") ? req.flag ("armed") : req.flag ("enabled"));
                               values.setProperty ("trackId", req.has ("trackId") ? req.text ("trackId") : req.textOr ("paramId", {}));
                               return juce::String();
                           },
                           JobReply::payload(), onEngine ([] (HostEngine& e, const juce::var& args, AsyncReply& r) {
                               r.error = e.setInputArmed ((bool) args["armed"], args["trackId"].toString());
                               if (r.error.isEmpty())
                                   r.payload = e.getStatus();
                           })));

    table.add (messageJob ("record_start", 8000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("path", req.text ("path"));
                               values.setProperty ("startTransport", req.flagOr ("startTransport", true));
                               values.setProperty ("bitDepth", req.integerOr ("bitDepth", 24));
                               return juce::String();
                           },
                           JobReply::payload(), onEngine ([] (HostEngine& e, const juce::var& args, AsyncReply& r) {
                               r.error = e.recordStart (args["path"].toString(), (bool) args["startTransport"], (int) args["bitDepth"]);
                               if (r.error.isEmpty())
                                   r.payload = e.getStatus();
                           })));

    // Finishing a long take can outlast the command's wait: the wait goes on while the take is still being
    // written, so the reply tells what became of it.
    table.add (messageJob ("record_stop", 30000, {}, recordStopReply, onEngine ([] (HostEngine& e, const juce::var&, AsyncReply& r) {
                   auto* payload = new juce::DynamicObject();
                   r.payload = juce::var (payload);
                   payload->setProperty ("result", e.recordStop());
                   payload->setProperty ("status", e.getStatus());
               })).waitWhileProgressing ([] (HostEngine* e) { return e != nullptr ? e->recordFinishProgress.load() : (uint64_t) 0; }));
}

} // namespace orvantix
