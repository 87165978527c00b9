// Message thread (job bodies) and control thread (the inline safety commands): the plug-in and
// device-instance commands, the plug-in scan and the plug-in safety commands.

#include "builtin/common/ImpulseResponseTarget.h"
#include "control/commands/CommandFamilies.h"
#include "engine/OutOfMemory.h"
#include "hosting/PluginBridge.h"

namespace orvantix
{

namespace
{
// Whether a request names no instance in particular (no instanceId, "" or "editor"): it then acts on the primary
// plug-in when no "editor" device is loaded.
bool namesThePrimary (const juce::String& id) { return id.isEmpty() || id == "editor"; }

// The slot a request acts on: the instance it names, or for no particular one the primary plug-in (may be null).
PluginBridge* findWithFallback (PluginControl& plugins, const juce::String& id)
{
    if (auto* bridge = plugins.findPlugin (id))
        return bridge;
    return namesThePrimary (id) ? plugins.primaryPlugin() : nullptr;
}

// The refusal of a request whose instance id names no instance, in the words set_note_target uses; empty when the id
// names one, or none in particular. A request never acts on a device it did not name.
juce::String unknownInstance (PluginControl& plugins, const juce::String& cmd, const juce::String& id)
{
    if (namesThePrimary (id) || plugins.findPlugin (id) != nullptr)
        return {};
    return cmd + ": unknown instance \"" + id + "\"";
}


// Parameter values are atomics the device reads as it plays: they are set without the slot's lock, which the audio
// thread must find free. Only the message thread replaces the device, so the parameter stays valid meanwhile.
juce::String setParamOn (PluginBridge& bridge, const juce::String& key, float v)
{
    auto* p = bridge.findParamUnlocked (key);
    if (p == nullptr)
        return "Unknown parameter: " + key;
    const auto normalised = PluginBridge::plainToNormalised (*p, v);
    if (normalised.error != nullptr)
        return juce::String ("invalid parameter value: ") + normalised.error;
    p->setValueNotifyingHost (normalised.value);
    return {};
}

// The slot's device as the one whose response the commands replace (the Hybrid Reverb); null with the error
// otherwise. Only the message thread replaces a slot's device, so it is looked at without the slot's lock and stays
// valid for the rest of this message-thread job.
ImpulseResponseTarget* hybridReverbOf (PluginBridge& bridge, bool reset, juce::String& error)
{
    auto* slotDevice = bridge.deviceOnMessageThread();
    if (slotDevice == nullptr)
        error = "No plugin loaded";
    else if (auto* device = dynamic_cast<ImpulseResponseTarget*> (slotDevice))
        return device;
    else
        error = reset ? "reset_builtin_ir requires hybrid-reverb" : "load_builtin_ir requires hybrid-reverb";
    return nullptr;
}

juce::String loadBuiltinImpulseResponse (PluginControl& plugins, const juce::String& id, bool reset, const juce::String& path)
{
    auto* bridge = plugins.findPlugin (id);
    if (bridge == nullptr)
        return "No plugin loaded";
    juce::String error;
    auto* device = hybridReverbOf (*bridge, reset, error);
    if (device == nullptr)
        return error;
    if (reset)
    {
        device->resetImpulseResponse();
        return {};
    }
    // A relative path is taken from the working directory, as a caller's file names are.
    return device->loadImpulseResponseFile (juce::File::getCurrentWorkingDirectory().getChildFile (path));
}

// The slot's report of its parameters, with each value and its text read live: the values are atomics the device
// reads as it plays, so nothing here takes the slot's lock, which the audio thread must find free.
juce::var listParamsOf (PluginBridge* bridge)
{
    juce::Array<juce::var> out;
    if (bridge == nullptr || bridge->deviceOnMessageThread() == nullptr)
        return out;
    const auto report = bridge->report();
    for (const auto& entry : report->params)
    {
        auto* p = entry.param;
        const float value = p->getValue();
        const int numSteps = entry.numSteps;
        const bool discrete = numSteps >= 1 && numSteps <= 2147483646;
        auto* o = new juce::DynamicObject();
        o->setProperty ("id", entry.id);
        o->setProperty ("name", entry.name);
        o->setProperty ("value", value);
        o->setProperty ("text", p->getText (value, 16));
        o->setProperty ("numSteps", numSteps);
        o->setProperty ("isDiscrete", discrete);
        const auto& choices = entry.choices;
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

// A job body that acts on one device slot: the requested instance, else (for no particular one) the primary plug-in.
// An id that names no instance fails with the command's unknown-instance text and changes nothing.
using SlotBody = std::function<void (PluginBridge*, const juce::var& args, AsyncReply&)>;
CommandRecord::MessageJobBody onSlot (const char* cmd, SlotBody fn)
{
    return onControls ([cmd, fn] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
        const auto id = args["instanceId"].toString();
        if (reply.error = unknownInstance (c.plugins, cmd, id); reply.error.isEmpty())
            fn (findWithFallback (c.plugins, id), args, reply);
    });
}
} // namespace

void registerPluginCommands (CommandTable& table)
{
    using ReadArguments::instanceId;

    table.add (messageJob (
                   "load_plugin", 20000,
                   [] (const CommandRequest& req, juce::DynamicObject& values) {
                       values.setProperty ("path", req.text ("path"));
                       values.setProperty ("instanceId", req.textOr ("instanceId", "editor"));
                       return juce::String();
                   },
                   JobReply::payload(),
                   onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
                       try
                       {
                           reply.error = c.plugins.loadDevice (args["path"].toString(), args["instanceId"].toString());
                           if (reply.error.isEmpty())
                               reply.payload = c.status.getStatus();
                       }
                       catch (...)
                       {
                           reply.error = oomMessage ("load_plugin");
                       }
                   }))
                   .heavy());

    table.add (messageJob ("unload_plugin", 8000, instanceId ("editor"), JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
                               reply.error = c.plugins.unloadPlugin (args["instanceId"].toString());
                           })));

    table.add (messageJob ("set_note_target", 3000, instanceId ("editor"), JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
                               reply.error = c.plugins.setNoteTarget (args["instanceId"].toString());
                           })));

    table.add (messageJob ("set_param", 3000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("id", req.has ("id") ? req.text ("id") : req.text ("paramId"));
                               values.setProperty ("value", (double) (float) req.number ("value"));
                               values.setProperty ("instanceId", req.textOr ("instanceId", ""));
                               return juce::String();
                           },
                           JobReply::ok(),
                           onSlot ("set_param", [] (PluginBridge* bridge, const juce::var& args, AsyncReply& reply) {
                               if (bridge == nullptr)
                                   reply.error = "No plugin loaded";
                               else
                                   reply.error = setParamOn (*bridge, args["id"].toString(), (float) (double) args["value"]);
                           }))
                   .coalesce (ControlPlanePolicy::kindSetParam));

    table.add (messageJob ("list_params", 3000, instanceId (""), JobReply::built ("params"),
                           onSlot ("list_params", [] (PluginBridge* bridge, const juce::var&, AsyncReply& reply) {
                               reply.payload = listParamsOf (bridge);
                           })));

    // Nothing loaded has the empty chunk as its state; a state that cannot be produced is an error.
    table.add (messageJob ("get_plugin_state", 3000, instanceId (""), JobReply::builtText ("stateChunk"),
                           onSlot ("get_plugin_state", [] (PluginBridge* bridge, const juce::var&, AsyncReply& reply) {
                               if (bridge == nullptr)
                               {
                                   reply.payload = juce::String();
                                   return;
                               }
                               juce::String chunk;
                               reply.error = bridge->getStateChunkBase64 (chunk);
                               reply.payload = chunk;
                           }))
                   .heavy());

    table.add (messageJob ("set_plugin_state", 8000,
                           [] (const CommandRequest& req, juce::DynamicObject& values) {
                               values.setProperty ("instanceId", req.textOr ("instanceId", ""));
                               values.setProperty ("stateChunk", req.text ("stateChunk"));
                               return juce::String();
                           },
                           JobReply::ok(),
                           onSlot ("set_plugin_state", [] (PluginBridge* bridge, const juce::var& args, AsyncReply& reply) {
                               if (bridge == nullptr || ! bridge->isLoaded())
                                   reply.error = "No plugin loaded";
                               else
                                   reply.error = bridge->setStateChunkBase64 (args["stateChunk"].toString());
                           }))
                   .heavy());

    // The reply says whether the requested instance (or the primary plug-in it falls back to) shows its editor.
    table.add (messageJob ("open_editor", 15000, instanceId (""), JobReply::okWhenFlag ("plugin editor failed to open"),
                           onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
                               const auto id = args["instanceId"].toString();
                               if (reply.error = unknownInstance (c.plugins, "open_editor", id); reply.error.isNotEmpty())
                                   return;
                               c.plugins.openEditor (id);
                               auto* bridge = findWithFallback (c.plugins, id);
                               reply.flag = bridge != nullptr && bridge->editor() != nullptr;
                           }))
                   .heavy());

    table.add (messageJob ("close_editor_instance", 3000, instanceId (""), JobReply::ok(),
                           onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
                               const auto id = args["instanceId"].toString();
                               if (reply.error = unknownInstance (c.plugins, "close_editor_instance", id); reply.error.isEmpty())
                                   c.plugins.closeEditor (id);
                           })));

    // The file is decoded with no lock held, so the track keeps its reverb while it reads; the
    // device then takes the new response at its next block.
    table.add (messageJob (
                   "load_builtin_ir", 8000,
                   [] (const CommandRequest& req, juce::DynamicObject& values) {
                       const auto id = req.text ("instanceId");
                       const bool reset = req.flagOr ("reset", false);
                       const auto path = req.text ("path");
                       values.setProperty ("instanceId", id);
                       values.setProperty ("reset", reset);
                       values.setProperty ("path", path);
                       if (id.isEmpty())
                           return juce::String ("load_builtin_ir requires instanceId");
                       if (! reset && path.isEmpty())
                           return juce::String ("load_builtin_ir requires path or reset:true");
                       return juce::String();
                   },
                   JobReply::ok(),
                   onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& reply) {
                       reply.error = loadBuiltinImpulseResponse (c.plugins, args["instanceId"].toString(), (bool) args["reset"],
                                                                 args["path"].toString());
                   }))
                   .heavy());

    table.add (messageJob ("scan_plugins", 60000, {}, JobReply::built ("plugins"),
                           onControls ([] (EngineControllers& c, const juce::var&, AsyncReply& reply) { reply.payload = c.plugins.scanPlugins(); }))
                   .heavy());

    table.add (inlineCommand ("quarantine_plugin", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        const auto path = req.text ("path");
        if (path.isEmpty())
            return req.fail ("quarantine_plugin requires path");
        const auto error = c.plugins.quarantinePluginPath (path);
        return error.isEmpty() ? req.ok() : req.fail (error);
    })));

    table.add (inlineCommand ("clear_plugin_quarantine", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.plugins.clearPluginQuarantine (req.text ("path"));
        return req.ok();
    })));

    table.add (inlineCommand ("list_plugin_quarantine", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        return ControlServer::makeBuilt ("quarantine", c.plugins.listPluginQuarantine(), req.requestId);
    })));

    table.add (inlineCommand ("set_sandbox", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.plugins.setSandboxMode (req.flag ("enabled"));
        return req.ok();
    })));
}

} // namespace orvantix
