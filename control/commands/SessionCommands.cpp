// Message thread: set_session and patch_session (heavy jobs, answered when the apply has finished) and set_mixer.

#include "control/commands/CommandFamilies.h"

#include "engine/HostEngine.h"

namespace orvantix
{
namespace
{
juce::String finish (HostEngine& engine, const juce::String& error, const juce::StringArray& dropped,
                     const ControlServer::HeavyJob& job)
{
    if (error.isNotEmpty())
        return ControlServer::makeFail (error, job.requestId);
    // The lightweight status, taken after the command, carries the session version and revision. What the reader
    // left out of the document is named, since nothing else would show the client that it never plays.
    auto status = engine.getStatusLite (false);
    if (! dropped.isEmpty())
        if (auto* o = status.getDynamicObject())
            o->setProperty ("dropped", juce::var (dropped));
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
                   onEngine ([] (HostEngine& engine, const juce::var& args, ControlServer::HeavyJob& job) {
                       juce::StringArray dropped;
                       const auto error = engine.setSession (args["session"], &dropped);
                       return finish (engine, error, dropped, job);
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
                       juce::StringArray dropped;
                       const auto error = engine.patchSession (args["document"], (juce::int64) args["revision"],
                                                               (juce::int64) args["baseRevision"], &dropped);
                       return finish (engine, error, dropped, job);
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
