#include "control/ControlServer.h"
#include "control/JsonSafety.h"

#include <thread>

namespace orvantix
{

namespace
{
juce::String notAvailable (const CommandRequest& req) { return req.fail (req.cmd + ": not available yet"); }

// A reply assembled by the dispatcher itself: "ok" and one key, no requestId.
juce::String builtReply (const char* key, const juce::var& value)
{
    auto* out = new juce::DynamicObject();
    juce::var reply (out);
    out->setProperty ("ok", true);
    out->setProperty (key, value);
    return juce::JSON::toString (reply, true, 15);
}

juce::var flagsOf (const juce::var& array)
{
    juce::Array<juce::var> flags;
    if (auto* a = array.getArray())
        for (auto& v : *a)
            flags.add ((bool) v);
    return flags;
}

juce::var copyOfArray (const juce::var& v)
{
    if (v.isArray())
        return v.clone();
    return juce::Array<juce::var>();
}

// How the dispatcher turns a message-thread job's outcome into the reply.
enum class ReplyForm
{
    okEmpty,            // ok {}
    okPayload,          // ok with the payload
    errorElseOkEmpty,   // error, else ok {}
    errorElseOkPayload, // error, else ok with the payload
    built,              // "ok" and the payload under one key, no requestId
    builtText,          // as built, the payload as text
    play,               // ok when the job left the transport playing (flag), else "play: nothing to play"
    openEditor,         // ok when flag, else "plugin editor failed to open"
    recordStop          // payload {"result": ..., "status": ...}: status overwritten by the result
};

struct JobPlan
{
    juce::var args;
    ReplyForm form = ReplyForm::okEmpty;
    const char* builtKey = nullptr;
    juce::String failure; // non-empty: answer this at once, post nothing
};

JobPlan planJob (const CommandRequest& req)
{
    JobPlan plan;
    auto* args = new juce::DynamicObject();
    plan.args = juce::var (args);
    const auto& c = req.cmd;

    auto textOr = [&req] (const char* key, const char* fallback) {
        return req.has (key) ? req.text (key) : juce::String (fallback);
    };

    if (c == "status" || c == "stop" || c == "list_devices" || c == "scan_plugins" || c == "clear_midi_sequence"
        || c == "list_midi_devices" || c == "play" || c == "record_stop")
    {
        plan.form = c == "status"              ? ReplyForm::okPayload
                    : c == "play"              ? ReplyForm::play
                    : c == "record_stop"       ? ReplyForm::recordStop
                    : c == "list_devices"      ? ReplyForm::built
                    : c == "list_midi_devices" ? ReplyForm::built
                    : c == "scan_plugins"      ? ReplyForm::built
                                               : ReplyForm::okEmpty;
        plan.builtKey = c == "scan_plugins" ? "plugins" : "devices";
    }
    else if (c == "load_plugin")
    {
        args->setProperty ("path", req.text ("path"));
        args->setProperty ("instanceId", textOr ("instanceId", "editor"));
        plan.form = ReplyForm::errorElseOkPayload;
    }
    else if (c == "unload_plugin" || c == "set_note_target")
    {
        args->setProperty ("instanceId", textOr ("instanceId", "editor"));
        plan.form = c == "unload_plugin" ? ReplyForm::errorElseOkEmpty : ReplyForm::okEmpty;
    }
    else if (c == "load_sample")
    {
        args->setProperty ("path", req.text ("path"));
        plan.form = ReplyForm::errorElseOkEmpty;
    }
    else if (c == "get_sample_peaks")
    {
        args->setProperty ("path", req.text ("path"));
        args->setProperty ("bars", req.has ("bars") ? req.integer ("bars") : 2048);
        plan.form = ReplyForm::errorElseOkPayload;
    }
    else if (c == "set_param")
    {
        args->setProperty ("id", req.has ("id") ? req.text ("id") : req.text ("paramId"));
        args->setProperty ("value", (double) (float) req.number ("value"));
        args->setProperty ("instanceId", textOr ("instanceId", ""));
        plan.form = ReplyForm::errorElseOkEmpty;
    }
    else if (c == "load_builtin_ir")
    {
        const auto instanceId = req.text ("instanceId");
        const bool reset = req.has ("reset") ? req.flag ("reset") : false;
        const auto path = req.text ("path");
        if (instanceId.isEmpty())
            plan.failure = "load_builtin_ir requires instanceId";
        else if (! reset && path.isEmpty())
            plan.failure = "load_builtin_ir requires path or reset:true";
        args->setProperty ("instanceId", instanceId);
        args->setProperty ("reset", reset);
        args->setProperty ("path", path);
        plan.form = ReplyForm::errorElseOkEmpty;
    }
    else if (c == "set_midi_sequence")
    {
        args->setProperty ("loopBeats", req.has ("loopBeats") ? req.number ("loopBeats") : 16.0);
        args->setProperty ("notes", copyOfArray (req.value ("notes")));
        plan.form = ReplyForm::okEmpty;
    }
    else if (c == "list_params" || c == "get_plugin_state" || c == "open_editor" || c == "close_editor_instance")
    {
        args->setProperty ("instanceId", textOr ("instanceId", ""));
        plan.form = c == "list_params"        ? ReplyForm::built
                    : c == "get_plugin_state" ? ReplyForm::builtText
                    : c == "open_editor"      ? ReplyForm::openEditor
                                              : ReplyForm::okEmpty;
        plan.builtKey = c == "list_params" ? "params" : "stateChunk";
    }
    else if (c == "set_plugin_state")
    {
        args->setProperty ("instanceId", textOr ("instanceId", ""));
        args->setProperty ("stateChunk", req.text ("stateChunk"));
        plan.form = ReplyForm::errorElseOkEmpty;
    }
    else if (c == "set_mixer" || c == "set_midi_prefs")
    {
        const char* key = c == "set_mixer" ? "mixer" : "prefs";
        args->setProperty (key, req.has (key) ? req.value (key) : req.request);
        plan.form = c == "set_mixer" ? ReplyForm::errorElseOkEmpty : ReplyForm::okEmpty;
    }
    else if (c == "set_device")
    {
        args->setProperty ("sampleRate", req.has ("sampleRate") ? req.number ("sampleRate") : 0.0);
        args->setProperty ("bufferSize", req.has ("bufferSize") ? req.integer ("bufferSize") : 0);
        args->setProperty ("outputDeviceName", req.has ("outputDeviceName") ? req.text ("outputDeviceName") : req.text ("deviceName"));
        args->setProperty ("inputDeviceName", req.text ("inputDeviceName"));
        plan.form = ReplyForm::errorElseOkPayload;
    }
    else if (c == "set_channel_config")
    {
        const auto side = req.text ("side").toLowerCase();
        if (side == "input" || side == "in")
            args->setProperty ("input", true);
        else if (side == "output" || side == "out")
            args->setProperty ("input", false);
        else
            plan.failure = "set_channel_config side must be 'input' or 'output'";
        args->setProperty ("channels", flagsOf (req.value ("channels")));
        plan.form = ReplyForm::errorElseOkPayload;
    }
    else if (c == "set_input_armed")
    {
        args->setProperty ("armed", req.has ("armed") ? req.flag ("armed") : req.flag ("enabled"));
        args->setProperty ("trackId", req.has ("trackId") ? req.text ("trackId") : req.has ("paramId") ? req.text ("paramId") : juce::String());
        plan.form = ReplyForm::errorElseOkPayload;
    }
    else if (c == "record_start")
    {
        args->setProperty ("path", req.text ("path"));
        args->setProperty ("startTransport", req.has ("startTransport") ? req.flag ("startTransport") : true);
        args->setProperty ("bitDepth", req.has ("bitDepth") ? req.integer ("bitDepth") : 24);
        plan.form = ReplyForm::errorElseOkPayload;
    }
    else if (c == "set_midi_remote_map")
    {
        args->setProperty ("bindings", copyOfArray (req.value ("bindings")));
        plan.form = ReplyForm::okEmpty;
    }
    else if (c == "dump_midi_surface")
    {
        args->setProperty ("slot", req.has ("slot") ? req.integer ("slot") : 0);
        plan.form = ReplyForm::errorElseOkEmpty;
    }
    else if (c == "set_tempo_follower")
    {
        const bool enabled = req.has ("enabled") ? req.flag ("enabled") : true;
        const auto pair = req.text ("inputPair");
        int pairIndex;
        if (pair == "3/4" || pair == "1")
            pairIndex = 1;
        else if (pair == "5/6" || pair == "2")
            pairIndex = 2;
        else if (pair == "7/8" || pair == "3")
            pairIndex = 3;
        else
            pairIndex = req.has ("pairIndex") ? req.integer ("pairIndex") : 0;
        args->setProperty ("enabled", enabled);
        args->setProperty ("pairIndex", pairIndex);
        args->setProperty ("running", req.has ("running") ? req.flag ("running") : enabled);
        plan.form = ReplyForm::okEmpty;
    }
    return plan;
}

juce::String replyFromJob (const CommandRequest& req, const JobPlan& plan, const AsyncReply& r)
{
    // Bodies of the forms without an error case never set one; only a job that ran out of memory does.
    if (r.error.isNotEmpty() && plan.form != ReplyForm::errorElseOkEmpty && plan.form != ReplyForm::errorElseOkPayload)
        return req.fail (r.error);

    switch (plan.form)
    {
        case ReplyForm::okEmpty: return req.ok();
        case ReplyForm::okPayload: return req.ok (r.payload);
        case ReplyForm::errorElseOkEmpty: return r.error.isNotEmpty() ? req.fail (r.error) : req.ok();
        case ReplyForm::errorElseOkPayload: return r.error.isNotEmpty() ? req.fail (r.error) : req.ok (r.payload);
        case ReplyForm::built: return builtReply (plan.builtKey, r.payload);
        case ReplyForm::builtText: return r.error.isNotEmpty() ? req.fail (r.error) : builtReply (plan.builtKey, r.payload.toString());
        case ReplyForm::play: return r.flag ? req.ok() : req.fail ("play: nothing to play");
        case ReplyForm::openEditor: return r.flag ? req.ok() : req.fail ("plugin editor failed to open");
        case ReplyForm::recordStop:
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
            return juce::JSON::toString (merged, true, 15);
        }
    }
    return req.ok();
}
} // namespace

//==============================================================================
juce::String ControlServer::handleLine (const juce::String& line, Connection* connection)
{
    juce::var parsed;
    const auto result = JsonSafety::parse (line, parsed);
    return handleParsedLine ((int) result, parsed, connection);
}

juce::String ControlServer::handleParsedLine (int parseResult, const juce::var& parsed, Connection* connection)
{
    CommandRequest req;
    req.request = parsed;
    switch ((JsonSafety::ParseResult) parseResult)
    {
        case JsonSafety::ParseResult::tooDeep: return makeFail ("json nesting too deep", {}, "max_json_depth");
        case JsonSafety::ParseResult::malformed: return makeFail ("expected json object", {});
        case JsonSafety::ParseResult::ok: break;
    }
    auto* obj = req.request.getDynamicObject();
    if (obj == nullptr)
        return makeFail ("expected json object", {});

    req.cmd = obj->getProperty ("cmd").toString();
    req.requestId = obj->getProperty ("requestId");

    const auto* info = CommandTable::find (req.cmd);
    if (info == nullptr)
        return req.fail ("unknown cmd: " + req.cmd);

    switch (info->route)
    {
        case CommandRoute::inlineCall:
        {
            auto it = commandBodies.inlineBodies.find (req.cmd);
            return it != commandBodies.inlineBodies.end() ? it->second (*this, connection, req) : notAvailable (req);
        }
        case CommandRoute::messageJob: return dispatchMessageJob (*info, req);
        case CommandRoute::heavyJob:
        case CommandRoute::jobThread: return dispatchHeavy (*info, req, connection);
        case CommandRoute::posted:
        {
            auto it = commandBodies.postedBodies.find (req.cmd);
            if (it == commandBodies.postedBodies.end())
                return notAvailable (req);
            auto body = it->second;
            auto* e = engine;
            postToMessageThread ([body, e] { body (e); });
            return req.ok();
        }
    }
    return notAvailable (req);
}

juce::String ControlServer::dispatchMessageJob (const CommandInfo& info, const CommandRequest& req)
{
    const auto plan = planJob (req);
    if (plan.failure.isNotEmpty())
        return req.fail (plan.failure);

    auto it = commandBodies.jobBodies.find (req.cmd);
    if (it == commandBodies.jobBodies.end())
        return notAvailable (req);

    auto body = it->second;
    auto* e = engine;
    auto args = plan.args;
    auto reply = runOnMessageThread ([body, e, args] (AsyncReply& r) { body (e, args, r); }, info.waitMs);
    if (reply == nullptr)
        return req.fail (req.cmd + " timed out");
    return replyFromJob (req, plan, *reply);
}

juce::String ControlServer::dispatchHeavy (const CommandInfo& info, const CommandRequest& req, Connection* connection)
{
    const bool render = info.route == CommandRoute::jobThread;
    if (connection == nullptr)
        return req.fail ("no connection");
    if (connection->heavyJob != nullptr)
        return req.fail (render ? "bounce in progress" : "session apply in progress", "heavy_busy");

    auto it = commandBodies.heavyBodies.find (req.cmd);
    if (it == commandBodies.heavyBodies.end())
        return notAvailable (req);

    juce::var args;
    if (req.cmd == "set_session")
    {
        auto* a = new juce::DynamicObject();
        args = juce::var (a);
        a->setProperty ("session", req.value ("session").clone());
    }
    else if (req.cmd == "patch_session")
    {
        auto* a = new juce::DynamicObject();
        args = juce::var (a);
        a->setProperty ("document", (req.has ("session") ? req.value ("session") : req.value ("patch")).clone());
        a->setProperty ("revision", req.has ("revision") ? req.integer64 ("revision") : (juce::int64) -1);
        a->setProperty ("baseRevision", req.has ("baseRevision") ? req.integer64 ("baseRevision") : (juce::int64) -1);
    }
    else
    {
        args = req.request.clone();
    }

    auto job = std::make_shared<HeavyJob>();
    job->cmd = req.cmd;
    job->requestId = req.requestId;
    connection->heavyJob = job;

    auto body = it->second;
    auto* e = engine;
    auto w = waker;
    auto finish = [body, e, args, job, w] {
        job->reply = body (e, args, *job);
        job->done.store (true, std::memory_order_seq_cst);
        w->signal();
    };

    if (render)
    {
        auto counter = runningJobThreads;
        counter->fetch_add (1);
        std::thread ([finish, counter] {
            finish();
            counter->fetch_sub (1);
        }).detach();
    }
    else
    {
        postToMessageThread (finish);
    }
    return {};
}

//==============================================================================
namespace
{
void checkRoute (const juce::String& name, CommandRoute expected)
{
    const auto* info = CommandTable::find (name);
    // A body under a name the table does not know, or on the wrong route, would never run.
    jassert (info != nullptr && (info->route == expected
                                 || (expected == CommandRoute::heavyJob && info->route == CommandRoute::jobThread)));
    juce::ignoreUnused (info);
}
} // namespace

void ControlServer::CommandBodies::addInline (const juce::String& name, InlineBody body)
{
    checkRoute (name, CommandRoute::inlineCall);
    inlineBodies[name] = std::move (body);
}

void ControlServer::CommandBodies::addJob (const juce::String& name, MessageJobBody body)
{
    checkRoute (name, CommandRoute::messageJob);
    jobBodies[name] = std::move (body);
}

void ControlServer::CommandBodies::addHeavy (const juce::String& name, HeavyBody body)
{
    checkRoute (name, CommandRoute::heavyJob);
    heavyBodies[name] = std::move (body);
}

void ControlServer::CommandBodies::addPosted (const juce::String& name, PostedBody body)
{
    checkRoute (name, CommandRoute::posted);
    postedBodies[name] = std::move (body);
}

} // namespace orvantix
