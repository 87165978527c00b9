// Message thread: set_session and patch_session (heavy jobs, answered when the apply has finished) and set_mixer.

#include "control/commands/CommandFamilies.h"


namespace orvantix
{
namespace
{
juce::String finish (EngineControllers& c, const juce::String& error, const SessionReport& report,
                     const ControlServer::HeavyJob& job)
{
    if (error.isNotEmpty())
        return ControlServer::makeFail (error, job.requestId);
    // The lightweight status, taken after the command, carries the session version and revision. What the reader
    // left out of the document, and what the document names that the session cannot do, are named, since nothing
    // else would show the client that it never plays.
    auto status = c.status.getStatusLite (false);
    if (auto* o = status.getDynamicObject())
    {
        if (! report.dropped.isEmpty())
            o->setProperty ("dropped", juce::var (report.dropped));
        if (! report.warnings.isEmpty())
            o->setProperty ("warnings", juce::var (report.warnings));
    }
    return ControlServer::makeOk (status, job.requestId);
}
} // namespace

void registerSessionCommands (CommandTable& table)
{
    table.add (heavyJob (
                   "set_session",
                   [] (const CommandRequest& req, juce::DynamicObject& values) {
                       values.setProperty ("session", req.value ("session").clone());
                       return juce::String();
                   },
                   onControls ([] (EngineControllers& c, const juce::var& args, ControlServer::HeavyJob& job) {
                       SessionReport report;
                       const auto error = c.session.setSession (args["session"], &report);
                       return finish (c, error, report, job);
                   }))
                   .heavy());

    table.add (heavyJob (
                   "patch_session",
                   [] (const CommandRequest& req, juce::DynamicObject& values) {
                       values.setProperty ("document", (req.has ("session") ? req.value ("session") : req.value ("patch")).clone());
                       values.setProperty ("revision", req.integer64Or ("revision", -1));
                       values.setProperty ("baseRevision", req.integer64Or ("baseRevision", -1));
                       return juce::String();
                   },
                   onControls ([] (EngineControllers& c, const juce::var& args, ControlServer::HeavyJob& job) {
                       SessionReport report;
                       const auto error = c.session.patchSession (args["document"], (juce::int64) args["revision"],
                                                               (juce::int64) args["baseRevision"], &report);
                       return finish (c, error, report, job);
                   }))
                   .heavy()
                   .coalesce (ControlPlanePolicy::kindPatchSession));

    // Without its key the whole request object (its "cmd" and "requestId" too) is the mixer edit. The entries whose
    // id named nothing are answered in "warnings".
    table.add (messageJob (
        "set_mixer", 3000,
        [] (const CommandRequest& req, juce::DynamicObject& values) {
            values.setProperty ("mixer", req.has ("mixer") ? req.value ("mixer") : req.request);
            return juce::String();
        },
        JobReply::payload(),
        onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
            juce::StringArray unmatched;
            reply.error = c.session.setMixer (args["mixer"], &unmatched);
            if (reply.error.isEmpty() && ! unmatched.isEmpty())
            {
                auto* payload = new juce::DynamicObject();
                payload->setProperty ("warnings", juce::var (unmatched));
                reply.payload = juce::var (payload);
            }
        })));
}

} // namespace orvantix
