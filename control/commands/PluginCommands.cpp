// Message thread (job bodies) and control thread (the inline safety commands): the plug-in and
// device-instance commands, the plug-in scan and the plug-in safety commands.

#include "control/commands/CommandFamilies.h"
#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"

namespace orvantix
{

namespace
{
using Connection = ControlServer::Connection;

void addEngineJob (ControlServer::CommandBodies& bodies, const char* name,
                   std::function<void (HostEngine&, const juce::var&, AsyncReply&)> body)
{
    bodies.addJob (name, [body] (HostEngine* engine, const juce::var& args, AsyncReply& reply) {
        if (engine != nullptr)
            body (*engine, args, reply);
        else
            reply.error = "engine not available";
    });
}

void addEngineInline (ControlServer::CommandBodies& bodies, const char* name,
                      std::function<juce::String (HostEngine&, const CommandRequest&)> body)
{
    bodies.addInline (name, [body] (ControlServer& server, Connection*, const CommandRequest& req) {
        auto* engine = server.getEngine();
        return engine != nullptr ? body (*engine, req) : req.fail (req.cmd + ": not available yet");
    });
}

// "ok" and one key, without requestId: the form of the replies the dispatcher assembles itself.
juce::String builtLine (const char* key, const juce::var& value)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", true);
    out->setProperty (key, value);
    return juce::JSON::toString (reply, true, 15);
}

PluginBridge* findWithFallback (HostEngine& engine, const juce::String& id)
{
    if (auto* bridge = engine.findPlugin (id))
        return bridge;
    return engine.primaryPlugin();
}


juce::File fileFromRequestPath (const juce::String& path)
{
    if (path.startsWithChar ('/') || path.startsWithChar ('~'))
        return juce::File (path);
    return juce::File::getCurrentWorkingDirectory().getChildFile (path);
}

juce::String loadBuiltinInto (HostEngine& engine, const juce::String& path, const juce::String& instanceId)
{
    const auto kind = path.fromFirstOccurrenceOf (":", false, false).trim();
    if (kind.isEmpty())
        return "load_plugin builtin path missing kind";
    const auto id = instanceId.isEmpty() ? juce::String ("editor") : instanceId;
    auto bridge = engine.ensurePlugin (id);
    if (bridge == nullptr)
        return "Could not allocate plugin instance";
    if (id == "editor")
        engine.stop();
    bridge->editorWindow.reset();
    if (auto error = bridge->loadBuiltin (kind); error.isNotEmpty())
        return error;
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
        bridge->prepare (device->getCurrentSampleRate(), device->getCurrentBufferSizeSamples());
    if (bridge->loaded.load (std::memory_order_acquire))
    {
        const juce::SpinLock::ScopedLockType hold (bridge->lock);
        bridge->applyBusesLayoutLocked (PluginBridge::layoutCodeFor (engine.inputChannelCount.load()), PluginBridge::layoutCodeFor (engine.outputChannelCount.load()),
                                        bridge->sidechainCapable ? 2 : 0);
    }
    engine.publishPluginRegistry();
    return {};
}

juce::String setParamOn (PluginBridge& bridge, const juce::String& key, float v)
{
    const juce::SpinLock::ScopedLockType hold (bridge.lock);
    auto* p = bridge.findParamUnlocked (key);
    if (p == nullptr)
        return "Unknown parameter: " + key;
    if (! std::isfinite (v))
        return "invalid parameter value: non-finite";

    float normalised = juce::jlimit (0.0f, 1.0f, v);
    if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
    {
        const int n = choice->choices.size();
        const double r = std::round ((double) v); // halves away from zero
        if ((v < 0.0f || v > 1.0f) && std::abs ((double) v - r) <= 1e-4)
        {
            if (n < 1)
                return "invalid parameter value: empty enum";
            if (r < 0.0 || r >= (double) n)
                return "invalid parameter value: unknown enum";
            normalised = n == 1 ? 0.0f : (float) (r / (double) (n - 1));
        }
    }
    p->setValueNotifyingHost (normalised);
    return {};
}

juce::var listParamsOf (PluginBridge* bridge)
{
    juce::Array<juce::var> out;
    if (bridge == nullptr || bridge->processor == nullptr)
        return out;
    for (auto* p : bridge->processor->getParameters())
    {
        const auto name = p->getName (64);
        auto id = name;
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
        {
            const auto pid = hosted->getParameterID();
            if (pid.isNotEmpty() && ! pid.containsOnly ("0123456789"))
                id = pid;
        }
        if (isMidiCcParameterName (id) || isMidiCcParameterName (name))
            continue;

        const float value = p->getValue();
        const int numSteps = p->getNumSteps();
        const bool discrete = numSteps >= 1 && numSteps <= 2147483646;
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", id);
        o->setProperty ("name", name);
        o->setProperty ("value", value);
        o->setProperty ("text", p->getText (value, 16));
        o->setProperty ("numSteps", numSteps);
        o->setProperty ("isDiscrete", discrete);
        const auto choices = p->getAllValueStrings();
        if (choices.isEmpty() && discrete)
        {
            o->setProperty ("index", juce::jlimit (0, numSteps, (int) std::nearbyint ((double) value * numSteps)));
        }
        else if (! choices.isEmpty())
        {
            juce::Array<juce::var> texts;
            for (const auto& c : choices)
                texts.add (c);
            o->setProperty ("choices", texts);
            const int n = choices.size();
            o->setProperty ("index", n < 2 ? 0 : juce::jlimit (0, n - 1, (int) std::nearbyint ((double) value * (n - 1))));
        }
        out.add (juce::var (o));
    }
    return out;
}
} // namespace

void registerPluginCommands (ControlServer::CommandBodies& bodies)
{
    addEngineJob (bodies, "load_plugin", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        try
        {
            const auto path = args["path"].toString();
            const auto id = args["instanceId"].toString();
            if (path.substring (0, 8).equalsIgnoreCase ("builtin:"))
                reply.error = loadBuiltinInto (engine, path, id);
            else
                reply.error = engine.loadPlugin (fileFromRequestPath (path), id);
            if (reply.error.isEmpty())
                reply.payload = engine.getStatus();
        }
        catch (...)
        {
            reply.error = HostEngine::oomMessage ("load_plugin");
        }
    });

    addEngineJob (bodies, "unload_plugin", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        reply.error = engine.unloadPlugin (args["instanceId"].toString());
    });

    addEngineJob (bodies, "set_note_target", [] (HostEngine& engine, const juce::var& args, AsyncReply&) {
        const auto id = args["instanceId"].toString();
        engine.noteTargetId = id.isEmpty() ? juce::String ("editor") : id;
        engine.publishPluginRegistry();
    });

    addEngineJob (bodies, "set_param", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        auto* bridge = findWithFallback (engine, args["instanceId"].toString());
        if (bridge == nullptr)
        {
            reply.error = "No plugin loaded";
            return;
        }
        reply.error = setParamOn (*bridge, args["id"].toString(), (float) (double) args["value"]);
    });

    addEngineJob (bodies, "list_params", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        reply.payload = listParamsOf (findWithFallback (engine, args["instanceId"].toString()));
    });

    // A state that cannot be produced is an error, never an ok with an empty chunk.
    addEngineJob (bodies, "get_plugin_state", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        auto* bridge = findWithFallback (engine, args["instanceId"].toString());
        if (bridge == nullptr)
        {
            reply.error = "No plugin loaded";
            return;
        }
        juce::String chunk;
        reply.error = bridge->getStateChunkBase64 (chunk);
        reply.payload = chunk;
    });

    addEngineJob (bodies, "set_plugin_state", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        auto* bridge = findWithFallback (engine, args["instanceId"].toString());
        if (bridge == nullptr || ! bridge->loaded.load (std::memory_order_acquire))
        {
            reply.error = "No plugin loaded";
            return;
        }
        reply.error = bridge->setStateChunkBase64 (args["stateChunk"].toString());
    });

    // The reply says whether the requested instance (or the primary plug-in it falls back to) shows its editor.
    addEngineJob (bodies, "open_editor", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        const auto id = args["instanceId"].toString();
        engine.openEditor (id);
        auto* bridge = findWithFallback (engine, id);
        reply.flag = bridge != nullptr && bridge->editorWindow != nullptr;
    });

    addEngineJob (bodies, "close_editor_instance", [] (HostEngine& engine, const juce::var& args, AsyncReply&) {
        engine.closeEditor (args["instanceId"].toString());
    });

    // The impulse-response loader belongs to the hybrid reverb, which this build does not contain:
    // every request is answered by the checks that come before the load.
    addEngineJob (bodies, "load_builtin_ir", [] (HostEngine& engine, const juce::var& args, AsyncReply& reply) {
        auto* bridge = engine.findPlugin (args["instanceId"].toString());
        if (bridge == nullptr)
        {
            reply.error = "No plugin loaded";
            return;
        }
        const bool reset = (bool) args["reset"];
        const juce::SpinLock::ScopedLockType hold (bridge->lock);
        if (bridge->processor == nullptr)
            reply.error = "No plugin loaded";
        else if (bridge->builtinKind != "hybrid-reverb" && bridge->builtinKind != "hybridreverb")
            reply.error = reset ? "reset_builtin_ir requires hybrid-reverb" : "load_builtin_ir requires hybrid-reverb";
        else
            reply.error = "hybrid-reverb processor unavailable";
    });

    addEngineJob (bodies, "scan_plugins", [] (HostEngine& engine, const juce::var&, AsyncReply& reply) {
        reply.payload = engine.scanPlugins();
    });

    addEngineInline (bodies, "quarantine_plugin", [] (HostEngine& engine, const CommandRequest& req) {
        const auto path = req.text ("path");
        if (path.isEmpty())
            return req.fail ("quarantine_plugin requires path");
        engine.quarantinePluginPath (path);
        return req.ok();
    });

    addEngineInline (bodies, "clear_plugin_quarantine", [] (HostEngine& engine, const CommandRequest& req) {
        engine.clearPluginQuarantine (req.text ("path"));
        return req.ok();
    });

    addEngineInline (bodies, "list_plugin_quarantine", [] (HostEngine& engine, const CommandRequest&) {
        return builtLine ("quarantine", engine.listPluginQuarantine());
    });

    addEngineInline (bodies, "set_sandbox", [] (HostEngine& engine, const CommandRequest& req) {
        engine.setSandboxMode (req.flag ("enabled"));
        return req.ok();
    });
}

} // namespace orvantix
