#include "control/CommandTable.h"

namespace orvantix::CommandTable
{

namespace
{
constexpr CommandRoute I = CommandRoute::inlineCall;
constexpr CommandRoute M = CommandRoute::messageJob;
constexpr CommandRoute H = CommandRoute::heavyJob;
constexpr CommandRoute T = CommandRoute::jobThread;
constexpr CommandRoute P = CommandRoute::posted;
} // namespace

const std::vector<CommandInfo>& all()
{
    static const std::vector<CommandInfo> table {
        { "ping", I, 0 },
        { "status_lite", I, 0 },
        { "status", M, 3000 },
        { "play", M, 3000 },
        { "stop", M, 3000 },
        { "seek", I, 0 },
        { "set_bpm", I, 0 },
        { "set_time_sig", I, 0 },
        { "set_loop", I, 0 },
        { "set_bypass", I, 0 },
        { "set_gain", I, 0 },
        { "load_plugin", M, 20000 },
        { "unload_plugin", M, 8000 },
        { "scan_plugins", M, 60000 },
        { "quarantine_plugin", I, 0 },
        { "clear_plugin_quarantine", I, 0 },
        { "list_plugin_quarantine", I, 0 },
        { "set_note_target", M, 3000 },
        { "load_sample", M, 8000 },
        { "get_sample_peaks", M, 60000 },
        { "analyze_sample", I, 0 },
        { "get_analyze_status", I, 0 },
        { "cancel_analyze", I, 0 },
        { "set_param", M, 3000 },
        { "load_builtin_ir", M, 8000 },
        { "note_on", I, 0 },
        { "note_off", I, 0 },
        { "all_notes_off", I, 0 },
        { "midi_cc", I, 0 },
        { "program_change", I, 0 },
        { "set_midi_sequence", M, 3000 },
        { "clear_midi_sequence", M, 3000 },
        { "list_params", M, 3000 },
        { "get_plugin_state", M, 3000 },
        { "set_plugin_state", M, 8000 },
        { "open_editor", M, 15000 },
        { "close_editor_instance", M, 3000 },
        { "close_editor", P, 0 },
        { "quit", P, 0 },
        { "set_session", H, 0 },
        { "patch_session", H, 0 },
        { "set_mixer", M, 3000 },
        { "set_device", M, 8000 },
        { "list_devices", M, 3000 },
        { "set_channel_config", M, 8000 },
        { "set_test_tone", I, 0 },
        { "set_cpu_simulator", I, 0 },
        { "set_driver_error_compensation", I, 0 },
        { "set_keep_record_latency", I, 0 },
        { "cancel_bounce", I, 0 },
        { "bounce", T, 0 },
        { "freeze_track", T, 0 },
        { "bounce_track_in_place", T, 0 },
        { "set_input_armed", M, 8000 },
        { "record_start", M, 8000 },
        { "record_stop", M, 30000 },
        { "set_sandbox", I, 0 },
        { "queue_param", I, 0 },
        { "set_automation_mode", I, 0 },
        { "get_automation_mode", I, 0 },
        { "reenable_automation", I, 0 },
        { "begin_automation_touch", I, 0 },
        { "end_automation_touch", I, 0 },
        { "record_automation", I, 0 },
        { "flush_telemetry", I, 0 },
        { "set_dry_monitor", I, 0 },
        { "list_midi_devices", M, 3000 },
        { "set_midi_prefs", M, 5000 },
        { "set_midi_remote_map", M, 3000 },
        { "set_midi_learn", I, 0 },
        { "dump_midi_surface", M, 3000 },
        { "resync_external_hardware", I, 0 },
        { "set_tempo_follower", M, 3000 },
        { "midi_services_status", I, 0 },
        { "consume_midi_learned", I, 0 },
        { "capture_midi_status", I, 0 },
        { "capture_midi_consume", I, 0 },
        { "capture_midi_cancel", I, 0 },
        { "capture_midi_drain", I, 0 },
        { "set_fp_policy", I, 0 },
        { "clear_fp_bypass", I, 0 },
    };
    return table;
}

const CommandInfo* find (const juce::String& name)
{
    for (auto& info : all())
        if (name == info.name)
            return &info;
    return nullptr;
}

} // namespace orvantix::CommandTable
