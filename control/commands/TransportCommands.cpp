// Control thread (inline bodies) and message thread (job and posted bodies): transport, live controls,
// engine settings, the audio device and the application commands.

#include "control/commands/CommandFamilies.h"
#include "engine/FloatContainment.h"
#include "engine/HostEngine.h"

namespace orvantix
{

namespace
{
float finiteOr (double value, float fallback) { return std::isfinite (value) ? (float) value : fallback; }

const char* policyName (FloatContainment::Policy p)
{
    switch (p)
    {
        case FloatContainment::Policy::silence: return "silence";
        case FloatContainment::Policy::bypass: return "bypass";
        default: return "sanitize";
    }
}

// list_devices: the device type's output names, then its input names, with the channel counts seen so far.
juce::var listDevices (HostEngine& engine)
{
    if (auto* device = engine.deviceManager.getCurrentAudioDevice())
    {
        const auto setup = engine.deviceManager.getAudioDeviceSetup();
        const std::pair<int, int> counts { std::max (0, device->getInputChannelNames().size()),
                                           std::max (0, device->getOutputChannelNames().size()) };
        const std::lock_guard<HostEngine::Mutex> hold (engine.deviceChannelCacheLock);
        engine.deviceChannelCache[setup.outputDeviceName.isNotEmpty() ? setup.outputDeviceName : device->getName()] = counts;
        if (setup.inputDeviceName.isNotEmpty())
            engine.deviceChannelCache[setup.inputDeviceName] = counts;
    }

    juce::Array<juce::var> entries;
    const auto& types = engine.deviceManager.getAvailableDeviceTypes();
    juce::AudioIODeviceType* type = nullptr;
    for (auto* t : types)
        if (t->getTypeName() == engine.deviceManager.getCurrentAudioDeviceType())
            type = t;
    if (type == nullptr && ! types.isEmpty())
        type = types.getFirst();
    if (type == nullptr)
        return entries;

    const std::lock_guard<HostEngine::Mutex> hold (engine.deviceChannelCacheLock);
    for (const bool isInput : { false, true })
    {
        for (auto& name : type->getDeviceNames (isInput))
        {
            auto* entry = new juce::DynamicObject();
            entry->setProperty ("name", name);
            entry->setProperty ("isInput", isInput);
            auto cached = engine.deviceChannelCache.find (name);
            if (cached != engine.deviceChannelCache.end())
            {
                entry->setProperty ("inputChannels", cached->second.first);
                entry->setProperty ("outputChannels", cached->second.second);
                entry->setProperty ("label", name + " (" + juce::String (cached->second.first) + " In, "
                                                 + juce::String (cached->second.second) + " Out)");
            }
            else
            {
                entry->setProperty ("label", name);
            }
            entries.add (juce::var (entry));
        }
    }
    return entries;
}

void setDevice (HostEngine& engine, const juce::var& args, AsyncReply& reply)
{
    const double rate = args["sampleRate"];
    const int buffer = args["bufferSize"];
    const auto output = args["outputDeviceName"].toString();
    const auto input = args["inputDeviceName"].toString();

    auto setup = engine.deviceManager.getAudioDeviceSetup();
    const bool outputChanges = output.isNotEmpty() && output != setup.outputDeviceName;
    const bool inputChanges = input.isNotEmpty() && input != setup.inputDeviceName;
    if (rate > 0.0)
        setup.sampleRate = rate;
    if (buffer >= 1)
        setup.bufferSize = buffer;
    if (output.isNotEmpty())
        setup.outputDeviceName = output;
    if (input.isNotEmpty())
        setup.inputDeviceName = input;

    if (outputChanges)
    {
        engine.useCustomOutputChannels = false;
        engine.customOutputChannels.clear();
    }
    if (inputChanges)
    {
        engine.useCustomInputChannels = false;
        engine.customInputChannels.clear();
        engine.inputChannelMaskSet = false;
        engine.inputChannelMask = 0xFFFFFFFFu;
    }

    auto error = engine.deviceManager.setAudioDeviceSetup (setup, true);
    if (error.isNotEmpty())
    {
        engine.playing.store (false, std::memory_order_release);
        engine.automationRecorder.endAllTouches();
        reply.error = error;
        return;
    }
    error = engine.applyChannelMask (false);
    if (error.isEmpty() && engine.inputOpen.load())
        error = engine.applyChannelMask (true);
    reply.error = error;
}

void setChannelConfig (HostEngine& engine, const juce::var& args, AsyncReply& reply)
{
    juce::BigInteger channels;
    uint32_t mask = 0;
    if (auto* flags = args["channels"].getArray())
        for (int k = 0; k < flags->size(); ++k)
            if ((bool) flags->getReference (k))
            {
                channels.setBit (k);
                if (k < 32)
                    mask |= 1u << k;
            }

    if ((bool) args["input"])
    {
        engine.customInputChannels = channels;
        engine.useCustomInputChannels = true;
        engine.inputChannelMask = mask > 1 ? mask : 1u;
        engine.inputChannelMaskSet = true;
        if (engine.inputOpen.load())
            reply.error = engine.applyChannelMask (true);
    }
    else
    {
        engine.customOutputChannels = channels;
        engine.useCustomOutputChannels = true;
        reply.error = engine.applyChannelMask (false);
    }
}
} // namespace

void registerTransportCommands (CommandTable& table)
{
    using ControlPlanePolicy::kindSeek;
    using ControlPlanePolicy::kindStatus;
    using ControlPlanePolicy::kindTransport;
    using ControlPlanePolicy::kindQueueParam;

    table.add (inlineCommand ("ping", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) { return req.ok(); }));

    table.add (inlineCommand ("status_lite", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const bool scope = req.has ("scope") ? req.flag ("scope") : req.flagOr ("enabled", false);
        return req.ok (e.getStatusLite (scope));
    })).coalesce (kindStatus));
    table.add (inlineCommand ("seek", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.seekBeats (req.number ("beats"));
        return req.ok();
    })).coalesce (kindSeek));
    table.add (inlineCommand ("set_bpm", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const double x = req.number ("bpm");
        e.bpm.store (std::isfinite (x) ? juce::jlimit (40.0, 300.0, x) : 120.0, std::memory_order_release);
        return req.ok();
    })));
    table.add (inlineCommand ("set_time_sig", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.setTimeSig (req.has ("num") ? req.integer ("num") : req.integer ("timeSigNum"),
                      req.has ("den") ? req.integer ("den") : req.integer ("timeSigDen"));
        return req.ok();
    })));
    table.add (inlineCommand ("set_loop", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.looping.store (req.flag ("loop"), std::memory_order_release);
        return req.ok();
    })));
    table.add (inlineCommand ("set_bypass", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.bypassed.store (req.flag ("bypass"), std::memory_order_release);
        return req.ok();
    })));
    table.add (inlineCommand ("set_gain", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const float g = (float) req.number ("gain");
        e.gain.store (std::isfinite (g) ? juce::jlimit (0.0f, 1.5f, g) : 0.85f, std::memory_order_release);
        return req.ok();
    })));
    table.add (inlineCommand ("note_on", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.noteOn (req.integer ("note"), (float) req.numberOr ("velocity", 0.8));
        return req.ok();
    })));
    table.add (inlineCommand ("note_off", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.liveNotes.pushNoteOff (req.integer ("note"));
        return req.ok();
    })));
    table.add (inlineCommand ("all_notes_off", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.liveNotes.pushAllNotesOff();
        return req.ok();
    })));
    table.add (inlineCommand ("midi_cc", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const int controller = req.has ("note") ? req.integer ("note") : req.integer ("cc");
        // Halves round away from zero; a velocity-style 0..1 value is scaled to 0..127 first.
        const double raw = req.has ("value") ? req.number ("value") : req.has ("velocity") ? req.number ("velocity") * 127.0 : 0.0;
        const int value = std::isfinite (raw) ? (int) std::round (juce::jlimit (-1.0e6, 1.0e6, raw)) : 0;
        e.controlChange (controller, value);
        return req.ok();
    })));
    table.add (inlineCommand ("program_change", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.liveNotes.pushProgramChange (req.has ("note") ? req.integer ("note") : req.integer ("program"));
        return req.ok();
    })));
    table.add (inlineCommand ("queue_param", [] (ControlServer& server, ControlServer::Connection*, const CommandRequest& req) {
        auto* e = server.getEngine();
        if (e == nullptr)
            return req.fail (req.cmd + ": not available yet");
        if (e->queueParam (req.text ("id"), (float) req.number ("value"), req.integerOr ("sampleOffset", 0)))
            return req.ok();
        server.overloadCount.fetch_add (1);
        return req.fail ("overload", "param_fifo_full");
    }).coalesce (kindQueueParam));
    table.add (inlineCommand ("set_dry_monitor", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.setDryMonitor (req.flag ("enabled"), (float) req.numberOr ("gain", 0.4), req.flagOr ("muteWet", false));
        return req.ok();
    })));
    table.add (inlineCommand ("set_test_tone", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.testToneEnabled.store (req.flagOr ("enabled", false), std::memory_order_relaxed);
        const float level = juce::jlimit (-60.0f, 0.0f, finiteOr (req.numberOr ("volumeDb", -36.0), -36.0f));
        e.testToneGain.store (juce::Decibels::decibelsToGain (level, -100.0f), std::memory_order_relaxed);
        const float frequency = finiteOr (req.numberOr ("frequencyHz", 440.0), 440.0f);
        e.testToneFrequency.store (juce::jlimit (20.0f, 20000.0f, frequency), std::memory_order_relaxed);
        return req.ok();
    })));
    table.add (inlineCommand ("set_cpu_simulator", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const double x = req.has ("percent") ? req.number ("percent") : req.numberOr ("value", 0.0);
        e.cpuSimulatorPercent.store (juce::jlimit (0.0f, 100.0f, finiteOr (x, 0.0f)), std::memory_order_relaxed);
        return req.ok();
    })));
    table.add (inlineCommand ("set_driver_error_compensation", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const double x = req.has ("ms") ? req.number ("ms") : req.numberOr ("value", 0.0);
        e.driverErrorCompensationMs.store (juce::jlimit (-50.0f, 50.0f, finiteOr (x, 0.0f)), std::memory_order_relaxed);
        return req.ok();
    })));
    table.add (inlineCommand ("set_keep_record_latency", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        const bool keep = req.has ("enabled") ? req.flag ("enabled") : req.flagOr ("keep", true);
        e.keepRecordLatency.store (keep, std::memory_order_relaxed);
        return req.ok();
    })));
    table.add (inlineCommand ("cancel_bounce", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.cancelBounce.store (true, std::memory_order_seq_cst);
        return req.ok();
    })));
    table.add (inlineCommand ("flush_telemetry", onEngine ([] (HostEngine& e, const CommandRequest& req) {
        e.telemetry.writeSharedFile();
        return req.ok();
    })));

    table.add (inlineCommand ("set_fp_policy", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) {
        FloatContainment::Policy p;
        if (! FloatContainment::parsePolicyName (req.text ("policy"), p))
            return req.fail ("set_fp_policy: expected sanitize|silence|bypass");
        FloatContainment::setPolicyOverride (p);
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("fpPolicy", policyName (FloatContainment::policy()));
        return req.ok (juce::var (payload));
    }));
    table.add (inlineCommand ("clear_fp_bypass", [] (ControlServer&, ControlServer::Connection*, const CommandRequest& req) {
        const auto id = req.text ("instanceId");
        FloatContainment::clearForcedBypass (id.isNotEmpty() ? id.toRawUTF8() : nullptr);
        auto* payload = new juce::DynamicObject();
        payload->setProperty ("cleared", id.isNotEmpty() ? id : juce::String ("*"));
        payload->setProperty ("fpPolicy", policyName (FloatContainment::policy()));
        return req.ok (juce::var (payload));
    }));

    table.add (messageJob ("status", 3000, {}, JobReply::payload(),
                           onEngine ([] (HostEngine& e, const juce::var&, AsyncReply& r) { r.payload = e.getStatus(); }))
                   .coalesce (kindStatus));
    table.add (messageJob ("play", 3000, {}, JobReply::okWhenFlag ("play: nothing to play"),
                           onEngine ([] (HostEngine& e, const juce::var&, AsyncReply& r) {
                               e.play();
                               r.flag = e.playing.load (std::memory_order_acquire);
                           }))
                   .coalesce (kindTransport));
    table.add (messageJob ("stop", 3000, {}, JobReply::ok(), onEngine ([] (HostEngine& e, const juce::var&, AsyncReply&) { e.stop(); }))
                   .coalesce (kindTransport));
    table.add (messageJob ("list_devices", 3000, {}, JobReply::built ("devices"),
                           onEngine ([] (HostEngine& e, const juce::var&, AsyncReply& r) { r.payload = listDevices (e); })));

    // Both answer with the full status once the device side is settled.
    table.add (messageJob (
        "set_device", 8000,
        [] (const CommandRequest& req, juce::DynamicObject& values) {
            values.setProperty ("sampleRate", req.numberOr ("sampleRate", 0.0));
            values.setProperty ("bufferSize", req.integerOr ("bufferSize", 0));
            values.setProperty ("outputDeviceName", req.has ("outputDeviceName") ? req.text ("outputDeviceName") : req.text ("deviceName"));
            values.setProperty ("inputDeviceName", req.text ("inputDeviceName"));
            return juce::String();
        },
        JobReply::payload(),
        onEngine ([] (HostEngine& e, const juce::var& args, AsyncReply& r) {
            setDevice (e, args, r);
            if (r.error.isEmpty())
                r.payload = e.getStatus();
        })));
    table.add (messageJob (
        "set_channel_config", 8000,
        [] (const CommandRequest& req, juce::DynamicObject& values) {
            juce::Array<juce::var> flags;
            if (auto* a = req.value ("channels").getArray())
                for (auto& v : *a)
                    flags.add ((bool) v);
            values.setProperty ("channels", flags);
            const auto side = req.text ("side").toLowerCase();
            if (side == "input" || side == "in")
                values.setProperty ("input", true);
            else if (side == "output" || side == "out")
                values.setProperty ("input", false);
            else
                return juce::String ("set_channel_config side must be 'input' or 'output'");
            return juce::String();
        },
        JobReply::payload(),
        onEngine ([] (HostEngine& e, const juce::var& args, AsyncReply& r) {
            setChannelConfig (e, args, r);
            if (r.error.isEmpty())
                r.payload = e.getStatus();
        })));

    // A closing client stops the render it started itself (the server checks that it did).
    table.cancelRender = [] (HostEngine* e) {
        if (e != nullptr)
            e->cancelBounce.store (true, std::memory_order_seq_cst);
    };

    // Both end the program: the message loop stops and the shell shuts down.
    auto stopLoop = [] (HostEngine*) {
        if (auto* mm = juce::MessageManager::getInstanceWithoutCreating())
            mm->stopDispatchLoop();
    };
    table.add (postedCommand ("close_editor", stopLoop));
    table.add (postedCommand ("quit", stopLoop));
}

} // namespace orvantix
