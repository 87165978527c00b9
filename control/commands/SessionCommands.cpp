// Message thread: set_session and patch_session (heavy jobs, answered when the apply has finished) and set_mixer.

#include "control/commands/CommandFamilies.h"

#include "engine/HostEngine.h"

namespace orvantix
{
namespace
{
juce::String finish (HostEngine& engine, const juce::String& error, const ControlServer::HeavyJob& job)
{
    if (error.isNotEmpty())
        return ControlServer::makeFail (error, job.requestId);
    // The lightweight status, taken after the command, carries the session version and revision.
    return ControlServer::makeOk (engine.getStatusLite (false), job.requestId);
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
                   onEngine ([] (HostEngine& engine, const juce::var& args, ControlServer::HeavyJob& job) {
                       return finish (engine, engine.setSession (args["session"]), job);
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
                   onEngine ([] (HostEngine& engine, const juce::var& args, ControlServer::HeavyJob& job) {
                       const auto error = engine.patchSession (args["document"], (juce::int64) args["revision"],
                                                               (juce::int64) args["baseRevision"]);
                       return finish (engine, error, job);
                   }))
                   .heavy()
                   .coalesce (ControlPlanePolicy::kindPatchSession));

    // Without its key the whole request object (its "cmd" and "requestId" too) is the mixer edit.
    table.add (messageJob (
        "set_mixer", 3000,
        [] (const CommandRequest& req, juce::DynamicObject& values) {
            values.setProperty ("mixer", req.has ("mixer") ? req.value ("mixer") : req.request);
            return juce::String();
        },
        JobReply::ok(),
        onEngine ([] (HostEngine& engine, const juce::var& args, AsyncReply& reply) { reply.error = engine.setMixer (args["mixer"]); })));
}

} // namespace orvantix
