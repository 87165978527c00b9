// Control thread (inline bodies) and message thread (job and posted bodies): transport, live controls,
// engine settings, the audio device and the application commands.

#include "control/commands/CommandFamilies.h"
#include "mix/FloatContainment.h"
#include "session/SessionRules.h"

namespace orvantix
{

namespace
{
// Channel k is chosen when flag k is set.
juce::BigInteger chosenChannels (const juce::var& flags)
{
    // Starts with no bit set, and stays so when the flags are no array or an empty one. The flags
    // true, false, true set bits 0 and 2.
    juce::BigInteger channels;
    if (auto* a = flags.getArray())
        for (int k = 0; k < a->size(); ++k)
            channels.setBit (k, (bool) a->getReference (k));
    return channels;
}
} // namespace

// Inline bodies answer within the call through req.ok or req.fail. Message jobs work in two steps:
// a first function copies what is needed out of the request into named values, and the job body
// later gets those values alone, not the request, so a key the body reads must be set in the first
// step under the same name.
void registerTransportCommands (CommandTable& table)
{
    using ControlPlanePolicy::kindSeek;
    using ControlPlanePolicy::kindStatus;
    using ControlPlanePolicy::kindTransport;
    using ControlPlanePolicy::kindQueueParam;

    // Uses neither the server nor the controllers, so it is registered without onControls and does
    // not depend on the engine being there.
    table.add (inlineCommand ("ping", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) { return req.ok(); }));

    table.add (inlineCommand ("status_lite", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // A present "scope" decides even when it is false; "enabled" is read only without it, and
        // with neither key false is passed.
        const bool scope = req.has ("scope") ? req.flag ("scope") : req.flagOr ("enabled", false);
        return req.ok (c.status.getStatusLite (scope));
    })).coalesce (kindStatus));
    table.add (inlineCommand ("seek", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.transport.seekBeats (req.number ("beats"));
        return req.ok();
    })).coalesce (kindSeek));
    table.add (inlineCommand ("set_bpm", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.transport.setBpm (req.number ("bpm"));
        return req.ok();
    })));
    table.add (inlineCommand ("set_time_sig", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // Each half picks its key by itself, so a request with "num" 3 and "timeSigDen" 4 gives 3
        // and 4.
        c.transport.setTimeSig (req.has ("num") ? req.integer ("num") : req.integer ("timeSigNum"),
                      req.has ("den") ? req.integer ("den") : req.integer ("timeSigDen"));
        return req.ok();
    })));
    table.add (inlineCommand ("set_loop", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.transportFlags.setLooping (req.flag ("loop"));
        return req.ok();
    })));
    table.add (inlineCommand ("set_bypass", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.setBypassed (req.flag ("bypass"));
        return req.ok();
    })));
    table.add (inlineCommand ("set_gain", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.setMasterGain ((float) req.number ("gain"));
        return req.ok();
    })));
    table.add (inlineCommand ("note_on", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.noteOn (req.integer ("note"), (float) req.numberOr ("velocity", 0.8));
        return req.ok();
    })));
    table.add (inlineCommand ("note_off", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.noteOff (req.integer ("note"));
        return req.ok();
    })));
    table.add (inlineCommand ("all_notes_off", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.allNotesOff();
        return req.ok();
    })));
    table.add (inlineCommand ("midi_cc", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // "note" wins over "cc" when both are present; program_change treats "note" and "program"
        // the same way.
        const int controller = req.has ("note") ? req.integer ("note") : req.integer ("cc");
        // Halves round away from zero; a velocity-style 0..1 value is scaled to 0..127 first.
        const double raw = req.has ("value") ? req.number ("value") : req.has ("velocity") ? req.number ("velocity") * 127.0 : 0.0;
        // The limit comes before the cast, since casting a double outside the int range is
        // undefined; NaN or infinity becomes 0. A velocity of 0.5 gives 63.5 and so 64. The limit
        // serves the cast alone: a "value" of 300 is handed on as 300.
        const int value = std::isfinite (raw) ? (int) std::round (juce::jlimit (-1.0e6, 1.0e6, raw)) : 0;
        c.live.controlChange (controller, value);
        return req.ok();
    })));
    table.add (inlineCommand ("program_change", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.programChange (req.has ("note") ? req.integer ("note") : req.integer ("program"));
        return req.ok();
    })));
    // Takes the server itself instead of going through onControls, because a refused parameter has
    // to be counted there; the check for missing controllers is therefore made by hand.
    table.add (inlineCommand ("queue_param", [] (ControlServer& server, ControlServer::Connection*, const CommandRequest& req) {
        auto* c = server.controllers();
        if (c == nullptr)
            return req.fail (req.cmd + ": not available yet");
        if (c->live.queueParam (req.text ("id"), (float) req.number ("value"), req.integerOr ("sampleOffset", 0)))
            return req.ok();
        // A false result is reported as a full queue: the server counts it and the client gets
        // "overload" with a detail, so it can tell this from other failures.
        server.countOverload();
        return req.fail ("overload", "param_fifo_full");
    }).coalesce (kindQueueParam));
    table.add (inlineCommand ("set_dry_monitor", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // All three settings are passed each time, so leaving out "gain" or "muteWet" sends the
        // default rather than keeping the earlier value.
        c.live.setDryMonitor (req.flag ("enabled"), (float) req.numberOr ("gain", SessionRules::defaultDryMonitorGain), req.flagOr ("muteWet", false));
        return req.ok();
    })));
    table.add (inlineCommand ("set_test_tone", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.setTestTone (req.flagOr ("enabled", false), req.numberOr ("volumeDb", -36.0), req.numberOr ("frequencyHz", 440.0));
        return req.ok();
    })));
    table.add (inlineCommand ("set_cpu_simulator", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.live.setCpuSimulator (req.has ("percent") ? req.number ("percent") : req.numberOr ("value", 0.0));
        return req.ok();
    })));
    table.add (inlineCommand ("set_driver_error_compensation", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.takes.setDriverErrorCompensation (req.has ("ms") ? req.number ("ms") : req.numberOr ("value", 0.0));
        return req.ok();
    })));
    table.add (inlineCommand ("set_keep_record_latency", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        c.takes.setKeepLatency (req.has ("enabled") ? req.flag ("enabled") : req.flagOr ("keep", true));
        return req.ok();
    })));
    table.add (inlineCommand ("cancel_bounce", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        // Makes the same call as the hook for closing clients below, but does not look at which
        // connection asks.
        c.render.requestCancel();
        return req.ok();
    })));
    table.add (inlineCommand ("flush_telemetry", onControls ([] (EngineControllers& c, const CommandRequest& req) {
        const auto error = c.status.flushTelemetry();
        return error.isEmpty() ? req.ok() : req.fail (error);
    })));

    table.add (inlineCommand ("set_fp_policy", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) {
        FloatContainment::Policy p;
        // p is declared without a value and filled by the parse, so nothing may use it before this
        // check passes.
        if (! FloatContainment::parsePolicyName (req.text ("policy"), p))
            return req.fail ("set_fp_policy: expected sanitize|silence|bypass");
        FloatContainment::setPolicyOverride (p);
        auto* payload = new juce::DynamicObject();
        // The policy is read back after the override instead of echoing p, so the client learns
        // what is in force.
        payload->setProperty ("fpPolicy", FloatContainment::policyName (FloatContainment::policy()));
        return req.ok (juce::var (payload));
    }));
    table.add (inlineCommand ("clear_fp_bypass", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) {
        const auto id = req.text ("instanceId");
        // An empty "instanceId" is passed as null and answered as "*". The raw pointer points into
        // id, which has to outlive the call.
        FloatContainment::clearForcedBypass (id.isNotEmpty() ? id.toRawUTF8() : nullptr);
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("cleared", id.isNotEmpty() ? id : juce::String ("*"));
        payload->setProperty ("fpPolicy", FloatContainment::policyName (FloatContainment::policy()));
        return req.ok (juce::var (payload));
    }));

    table.add (messageJob ("status", 3000, {}, JobReply::payload(),
                           onControls ([] (EngineControllers& c, const juce::var&, AsyncReply& r) { r.payload = c.status.getStatus(); }))
                   .coalesce (kindStatus));
    table.add (messageJob ("play", 3000, {}, JobReply::okWhenFlag ("play: nothing to play"),
                           onControls ([] (EngineControllers& c, const juce::var&, AsyncReply& r) {
                               c.transport.play();
                               // Must be read after play(): okWhenFlag answers from this flag, so
                               // the client gets "play: nothing to play" when the transport did
                               // not start.
                               r.flag = c.transportFlags.playing();
                           }))
                   .coalesce (kindTransport));
    table.add (messageJob ("stop", 3000, {}, JobReply::ok(), onControls ([] (EngineControllers& c, const juce::var&, AsyncReply&) { c.transport.stop(); }))
                   .coalesce (kindTransport));
    table.add (messageJob ("list_devices", 3000, {}, JobReply::built ("devices"),
                           onControls ([] (EngineControllers& c, const juce::var&, AsyncReply& r) { r.payload = c.audioDevice.listDevices(); })));

    // Both answer with the full status once the device side is settled.
    table.add (messageJob (
        "set_device", 8000,
        [] (const CommandRequest& req, juce::DynamicObject& values) {
            // A missing sample rate or buffer size becomes 0, so setDevice cannot tell it from an
            // explicit 0.
            values.setProperty ("sampleRate", req.numberOr ("sampleRate", 0.0));
            values.setProperty ("bufferSize", req.integerOr ("bufferSize", 0));
            values.setProperty ("outputDeviceName", req.has ("outputDeviceName") ? req.text ("outputDeviceName") : req.text ("deviceName"));
            values.setProperty ("inputDeviceName", req.text ("inputDeviceName"));
            return juce::String();
        },
        JobReply::payload(),
        onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& r) {
            r.error = c.audioDevice.setDevice (args["sampleRate"], args["bufferSize"], args["outputDeviceName"], args["inputDeviceName"]);
            // The status is taken only after success, so that it describes the device as it now
            // stands; on failure the error alone is filled in.
            if (r.error.isEmpty())
                r.payload = c.status.getStatus();
        })));
    table.add (messageJob (
        "set_channel_config", 8000,
        [] (const CommandRequest& req, juce::DynamicObject& values) {
            juce::Array<juce::var> flags;
            // Anything but an array leaves the list empty, which chosenChannels later turns into a
            // set without bits. The order is kept because the position in the list is the channel
            // number.
            if (auto* a = req.value ("channels").getArray())
                for (auto& v : *a)
                    flags.add ((bool) v);
            values.setProperty ("channels", flags);
            const auto side = req.text ("side").toLowerCase();
            // The comparison is made in lower case, so "Input" and "IN" work too. Any other side
            // is refused with the text returned below, before the device is touched; an empty text
            // means go on.
            if (side == "input" || side == "in")
                values.setProperty ("input", true);
            else if (side == "output" || side == "out")
                values.setProperty ("input", false);
            else
                return juce::String ("set_channel_config side must be 'input' or 'output'");
            return juce::String();
        },
        JobReply::payload(),
        onControls ([] (EngineControllers& c, const juce::var& args, AsyncReply& r) {
            r.error = c.audioDevice.setChannelConfig ((bool) args["input"], chosenChannels (args["channels"]));
            if (r.error.isEmpty())
                r.payload = c.status.getStatus();
        })));

    // A closing client stops the render it started itself (the server checks that it did).
    table.setRenderCancel ([] (EngineControllers* c) {
        if (c != nullptr)
            c->render.requestCancel();
    });

    // Both end the program: the message loop stops and the shell shuts down.
    auto stopLoop = [] (EngineControllers*) {
        // Asks only for a message manager that already exists, since creating one just to stop it
        // would serve nothing; without one there is no loop to end.
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
            mm->stopDispatchLoop();
    };
    table.add (postedCommand ("close_editor", stopLoop));
    table.add (postedCommand ("quit", stopLoop));
}

} // namespace orvantix
