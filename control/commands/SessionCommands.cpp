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

// Bodies of set_session and patch_session (heavy jobs on the message thread) and set_mixer.
void registerSessionCommands (ControlServer::CommandBodies& bodies)
{
    bodies.addHeavy ("set_session", [] (HostEngine* engine, const juce::var& args, ControlServer::HeavyJob& job) {
        if (engine == nullptr)
            return ControlServer::makeFail ("set_session: not available yet", job.requestId);
        return finish (*engine, engine->setSession (args["session"]), job);
    });

    bodies.addHeavy ("patch_session", [] (HostEngine* engine, const juce::var& args, ControlServer::HeavyJob& job) {
        if (engine == nullptr)
            return ControlServer::makeFail ("patch_session: not available yet", job.requestId);
        const auto error = engine->patchSession (args["document"], (juce::int64) args["revision"], (juce::int64) args["baseRevision"]);
        return finish (*engine, error, job);
    });

    bodies.addJob ("set_mixer", [] (HostEngine* engine, const juce::var& args, AsyncReply& reply) {
        reply.error = engine == nullptr ? juce::String ("set_mixer: not available yet") : engine->setMixer (args["mixer"]);
    });
}

} // namespace orvantix
