// The program's command table against the protocol's list of commands: every name once, with its route, wait,
// heavy flag and coalescing kind; and what a record without a body answers.

#include "control/CommandTable.h"
#include "platform/JsonSafety.h"
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

using namespace orvantix;

namespace
{
// One row of the expected table. The test looks the record up by name and compares the remaining
// fields with it one by one.
struct Expected
{
    const char* name;
    CommandRoute route;
    // Milliseconds. In the rows below it is above zero exactly for the commands on the message-job
    // route; rows on the other routes carry 0.
    int waitMs;
    // This does not follow from the route: load_plugin and unload_plugin are both message jobs but
    // only the first is heavy, and analyze_sample is heavy although it is an inline call.
    bool heavy;
    // Held as a plain number, with 0 for commands that have no kind, so renumbering the
    // enumerators behind the record's coalescing field fails the test.
    int kind;
};

// One-letter aliases keep each row of the table on one line; M is also used by the test to decide
// which records must have a reply form.
constexpr auto I = CommandRoute::inlineCall;
constexpr auto M = CommandRoute::messageJob;
constexpr auto H = CommandRoute::heavyJob;
constexpr auto T = CommandRoute::jobThread;
constexpr auto P = CommandRoute::posted;

// The 81 commands of the protocol in the order it lists them. Kinds: 1 set_param, 2 queue_param, 3 seek,
// 4 status/status_lite, 5 patch_session, 6 get_sample_peaks, 7 play/stop.
const Expected protocol[] = {
    { "ping", I, 0, false, 0 },
    { "status_lite", I, 0, false, 4 },
    { "status", M, 3000, false, 4 },
    { "play", M, 3000, false, 7 },
    { "stop", M, 3000, false, 7 },
    { "seek", I, 0, false, 3 },
    { "set_bpm", I, 0, false, 0 },
    { "set_time_sig", I, 0, false, 0 },
    { "set_loop", I, 0, false, 0 },
    { "set_bypass", I, 0, false, 0 },
    { "set_gain", I, 0, false, 0 },
    { "load_plugin", M, 20000, true, 0 },
    { "unload_plugin", M, 8000, false, 0 },
    { "scan_plugins", M, 60000, true, 0 },
    { "quarantine_plugin", I, 0, false, 0 },
    { "clear_plugin_quarantine", I, 0, false, 0 },
    { "list_plugin_quarantine", I, 0, false, 0 },
    { "set_note_target", M, 3000, false, 0 },
    { "load_sample", M, 8000, false, 0 },
    { "get_sample_peaks", T, 0, true, 6 }, // reads a whole file: on a thread of its own, never stalling the server
    { "analyze_sample", I, 0, true, 0 },
    { "get_analyze_status", I, 0, false, 0 },
    { "cancel_analyze", I, 0, false, 0 },
    { "set_param", M, 3000, false, 1 },
    { "load_builtin_ir", M, 8000, true, 0 },
    { "note_on", I, 0, false, 0 },
    { "note_off", I, 0, false, 0 },
    { "all_notes_off", I, 0, false, 0 },
    { "midi_cc", I, 0, false, 0 },
    { "program_change", I, 0, false, 0 },
    { "set_midi_sequence", M, 3000, false, 0 },
    { "clear_midi_sequence", M, 3000, false, 0 },
    { "list_params", M, 3000, false, 0 },
    { "get_plugin_state", M, 3000, true, 0 },
    { "set_plugin_state", M, 8000, true, 0 },
    { "open_editor", M, 15000, true, 0 },
    { "close_editor_instance", M, 3000, false, 0 },
    { "close_editor", P, 0, false, 0 },
    { "quit", P, 0, false, 0 },
    { "set_session", H, 0, true, 0 },
    { "patch_session", H, 0, true, 5 },
    { "set_mixer", M, 3000, false, 0 },
    { "set_device", M, 8000, false, 0 },
    { "list_devices", M, 3000, false, 0 },
    { "set_channel_config", M, 8000, false, 0 },
    { "set_test_tone", I, 0, false, 0 },
    { "set_cpu_simulator", I, 0, false, 0 },
    { "set_driver_error_compensation", I, 0, false, 0 },
    { "set_keep_record_latency", I, 0, false, 0 },
    { "cancel_bounce", I, 0, false, 0 },
    { "bounce", T, 0, true, 0 },
    { "freeze_track", T, 0, true, 0 },
    { "bounce_track_in_place", T, 0, true, 0 },
    { "set_input_armed", M, 8000, false, 0 },
    { "record_start", M, 8000, false, 0 },
    { "record_stop", M, 30000, false, 0 },
    { "set_sandbox", I, 0, false, 0 },
    { "queue_param", I, 0, false, 2 },
    { "set_automation_mode", I, 0, false, 0 },
    { "get_automation_mode", I, 0, false, 0 },
    { "reenable_automation", I, 0, false, 0 },
    { "begin_automation_touch", I, 0, false, 0 },
    { "end_automation_touch", I, 0, false, 0 },
    { "record_automation", I, 0, false, 0 },
    { "flush_telemetry", I, 0, false, 0 },
    { "set_dry_monitor", I, 0, false, 0 },
    { "list_midi_devices", M, 3000, false, 0 },
    { "set_midi_prefs", M, 5000, false, 0 },
    { "set_midi_remote_map", M, 3000, false, 0 },
    { "set_midi_learn", I, 0, false, 0 },
    { "dump_midi_surface", M, 3000, false, 0 },
    { "resync_external_hardware", I, 0, false, 0 },
    { "set_tempo_follower", M, 3000, false, 0 },
    { "midi_services_status", I, 0, false, 0 },
    { "consume_midi_learned", I, 0, false, 0 },
    { "capture_midi_status", I, 0, false, 0 },
    { "capture_midi_consume", I, 0, false, 0 },
    { "capture_midi_cancel", I, 0, false, 0 },
    { "capture_midi_drain", I, 0, false, 0 },
    { "set_fp_policy", I, 0, false, 0 },
    { "clear_fp_bypass", I, 0, false, 0 },
};
} // namespace

// The size check, the lookup of each listed name and the uniqueness check work together: with
// equal counts and no repeated name, a record that the protocol does not list leaves a listed one
// unfound.
TEST (CommandTable, HoldsEveryCommandOnceWithItsRouteWaitHeavyFlagAndKind)
{
    const auto& table = CommandTable::program();
    // Pins the length of the list itself, so a command removed from both the list and the
    // program's table is still noticed.
    ASSERT_EQ (std::size (protocol), 81u);
    // A mismatch here does not end the test, so the loop below can still name the command that is
    // missing.
    EXPECT_EQ (table.records().size(), std::size (protocol));

    for (const auto& e : protocol)
    {
        const auto* r = table.find (e.name);
        // The lines below dereference the record, so a missing command has to end the test here.
        ASSERT_NE (r, nullptr) << e.name;
        EXPECT_EQ (r->route, e.route) << e.name;
        EXPECT_EQ (r->waitMs, e.waitMs) << e.name;
        EXPECT_EQ (r->isHeavy, e.heavy) << e.name;
        // The cast lets the enumerator be compared with the numbers used in the table, for example
        // 1 for set_param and 5 for patch_session.
        EXPECT_EQ ((int) r->coalescing, e.kind) << e.name;
        // A message-thread job always has a reply form; no other route uses one.
        EXPECT_EQ (r->reply != nullptr, e.route == M) << e.name;
    }

    // A lookup by name yields one record and cannot reveal a second one with the same name;
    // inserting into a set can, because the second insert reports false.
    std::set<juce::String> names;
    for (const auto& r : table.records())
        EXPECT_TRUE (names.insert (r.name).second) << r.name;
    // Names are matched with their exact case: "ping" is in the table, "PING" is not.
    EXPECT_EQ (table.find ("PING"), nullptr);
}

// Covers both ways an answer comes back: as the return value of handleLine, and, for a render
// command with a connection, later in the job kept by that connection.
TEST (CommandTable, RecordsWithoutBodiesAnswerNotAvailableAfterTheirArgumentChecks)
{
    // Without an engine every engine body answers as not available; the dispatcher's own checks come first.
    ControlServer server (nullptr, 0);
    struct Case
    {
        const char* line;
        // Compared as whole text, so key order, spacing and the place of requestId count too.
        const char* reply;
    };
    // The two load_builtin_ir rows show the order of the checks: instanceId first, then path or
    // reset. The side " out" is refused because its leading space is not trimmed. A requestId
    // comes back with its own JSON type (1, "s", [1]) and is left out when the request had none.
    const Case cases[] = {
        { R"({"cmd":"capture_midi_drain","requestId":1})", R"({"ok": false, "error": "capture_midi_drain: not available yet", "requestId": 1})" },
        { R"({"cmd":"seek","requestId":"s"})", R"({"ok": false, "error": "seek: not available yet", "requestId": "s"})" },
        { R"({"cmd":"load_builtin_ir"})", R"({"ok": false, "error": "load_builtin_ir requires instanceId"})" },
        { R"({"cmd":"load_builtin_ir","instanceId":"x"})", R"({"ok": false, "error": "load_builtin_ir requires path or reset:true"})" },
        { R"({"cmd":"set_channel_config","side":" out"})", R"({"ok": false, "error": "set_channel_config side must be 'input' or 'output'"})" },
        { R"({"cmd":"bounce","requestId":4})", R"({"ok": false, "error": "no connection", "requestId": 4})" },
        { R"({"cmd":"ping","requestId":[1]})", R"({"ok": true, "requestId": [1]})" },
        { R"({"cmd":"set_fp_policy","policy":"nope"})", R"({"ok": false, "error": "set_fp_policy: expected sanitize|silence|bypass"})" },
    };
    // The null connection is what makes the bounce row answer "no connection"; the other rows do
    // not need one.
    for (const auto& c : cases)
        EXPECT_EQ (server.handleLine (c.line, nullptr), c.reply) << c.line;

    // A render command with a connection runs as a job of its own; without an engine that job answers that the
    // command is not available.
    ControlServer::Connection connection;
    // The empty string means there is no answer yet; the reply is left in the connection's
    // heavyJob.
    EXPECT_EQ (server.handleLine (R"({"cmd":"freeze_track","requestId":2})", &connection), "");
    ASSERT_NE (connection.heavyJob, nullptr);
    // Waits at most 2000 steps of 5 ms, about 10 seconds, and stops as soon as the job is done, so
    // a stuck job fails the test instead of hanging it.
    for (int i = 0; i < 2000 && ! connection.heavyJob->done.load(); ++i)
        std::this_thread::sleep_for (std::chrono::milliseconds (5));
    // The reply belongs to the job until done is set, so it must not be read before this check has
    // passed.
    ASSERT_TRUE (connection.heavyJob->done.load());
    // The requestId of the original line has to travel with the job, since handleLine returned
    // long before this text is read.
    EXPECT_EQ (connection.heavyJob->reply, R"({"ok": false, "error": "freeze_track: not available yet", "requestId": 2})");
}
