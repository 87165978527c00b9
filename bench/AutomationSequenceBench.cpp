// Per-block cost of automation playback (256 lanes of 2,048 points) and of a 100,000-note MIDI clip, at 128 frames
// and 48 kHz, as a share of the block's real-time budget ("budget_share_pct"):
//   Automation/..., MidiSequence/...  the playback units alone;
//   Callback/...                      the engine's whole audio callback with the session applied, as sessions play;
//                                     the "_without_..." runs are the same sessions without lanes or notes, so the
//                                     difference is what automation or the clip costs the callback.
#include "engine/HostEngine.h"
#include "playback/AutomationPlayer.h"
#include "playback/MidiSequencePlayer.h"
#include "playback/RtGraph.h"
#include "rt/DeferredDeleteQueue.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <memory>

namespace
{
constexpr int frames = 128;
constexpr double rate = 48000.0, tempo = 120.0;
constexpr double beatsPerBlock = frames / (rate * 60.0 / tempo);
constexpr double budgetSeconds = frames / rate;

template <typename Block>
void runBlocks (benchmark::State& state, Block&& block)
{
    double seconds = 0.0;
    int64_t blocks = 0;
    for (auto _ : state)
    {
        const auto start = std::chrono::steady_clock::now();
        block (blocks++);
        seconds += std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
    }
    state.counters["block_us"] = seconds / (double) blocks * 1e6;
    state.counters["budget_share_pct"] = seconds / (double) blocks / budgetSeconds * 100.0;
}

// 64 tracks with four lanes of 2,048 points each (gain, pan, send, a device parameter), looping over 256 beats.
SessionIR automationSession (bool withLanes)
{
    using K = AutomationTargetKind;
    constexpr int tracks = 64, lanesPerTrack = 4, points = 2048;
    const K kinds[lanesPerTrack] = { K::mixerGain, K::mixerPan, K::send, K::deviceParam };

    SessionIR session;
    session.looping = true;
    session.loopStartBeat = 0.0;
    session.loopEndBeat = 256.0;
    session.arrangementBeats = 256.0;
    for (int t = 0; t < tracks; ++t)
    {
        SessionTrackIR track;
        track.id = "track-" + juce::String (t);
        for (int l = 0; l < lanesPerTrack; ++l)
        {
            AutomationEnvelope env;
            env.targetId = t * lanesPerTrack + l + 1;
            env.target.kind = kinds[l];
            copyIdField (env.target.ownerId, track.id);
            copyIdField (env.target.deviceInstanceId, "dev-" + juce::String (t));
            copyIdField (env.target.paramId, "p" + juce::String (l));
            env.interpKind = AutomationInterpKind::curve;
            for (int p = 0; p < points; ++p)
            {
                AutomationEvent e;
                e.time = p * 0.125;
                e.value = (float) ((p * 37 + l * 11) % 100) / 100.0f;
                e.hasCurve = p % 3 == 0;
                e.curve = { 0.4f, 0.1f, 0.6f, 0.9f };
                env.events.add (e);
            }
            if (withLanes)
                track.automationEnvelopes.add (env);
        }
        session.tracks.add (track);
    }
    return session;
}

void automationLanes (benchmark::State& state)
{
    const auto session = automationSession (true);
    RtGraph graph;
    for (const auto& track : session.tracks)
    {
        RtTrackView view;
        copyIdField (view.id, track.id);
        graph.tracks.push_back (view);
    }

    auto player = std::make_unique<AutomationPlayer>();
    player->install (session);
    auto out = std::make_unique<AutomationBlockOutputs>();
    runBlocks (state, [&] (int64_t block) {
        player->processBlock (std::fmod (block * beatsPerBlock, 256.0), &graph, *out);
        benchmark::DoNotOptimize (out->tracks[0].gain);
    });
    state.counters["lanes"] = player->laneCount();
}

// 100,000 notes over 2,500 beats (40 per beat, chords of 4 pitches), in one clip of a MIDI track, looping.
SessionIR midiClipSession (bool withNotes)
{
    SessionIR session;
    session.looping = true;
    session.loopStartBeat = 0.0;
    session.loopEndBeat = 2500.0;
    session.arrangementBeats = 2500.0;
    SessionTrackIR track;
    track.id = "m";
    track.kind = "midi";
    SessionMidiClipIR clip;
    clip.id = "c";
    clip.lengthBeats = 2500.0;
    for (int i = 0; withNotes && i < 100000; ++i)
    {
        SessionMidiNoteIR n;
        n.pitch = 36 + (i * 7) % 60;
        n.startBeat = (i / 4) * 0.1;
        n.lengthBeats = 0.08;
        clip.notes.add (n);
    }
    track.midiClips.add (clip);
    session.tracks.add (track);
    return session;
}

void midiClip (benchmark::State& state)
{
    // The notes of midiClipSession as a session apply compiles them, played looping from the start.
    const auto compiled = compileSessionSequences (midiClipSession (true));
    const auto sequence = compiled.tracks.at (0).sequence;
    SequenceTransport transport;
    transport.sampleRate = rate;
    transport.tempo = tempo;
    transport.looping = true;
    transport.loopStartBeat = 0.0;
    transport.loopEndBeat = 2500.0;
    transport.arrangementBeats = 2500.0;

    MidiSequencePlayer player;
    juce::MidiBuffer buffer;
    buffer.ensureSize (8192);
    runBlocks (state, [&] (int64_t block) {
        buffer.clear();
        player.renderBlock (buffer, sequence.get(), transport, std::fmod (block * beatsPerBlock, 2500.0), frames);
        benchmark::DoNotOptimize (buffer.getNumEvents());
    });
}
// The engine's callback, block after block, with the session applied and the transport playing.
void callbackWith (benchmark::State& state, const SessionIR& session)
{
    auto engine = std::make_unique<HostEngine>();
    engine->prepareTransport (rate, frames);
    juce::String error;
    {
        const std::lock_guard<HostEngine::Mutex> lock (engine->session().mutex());
        error = engine->applySessionLocked (session);
    }
    engine->play();
    std::vector<float> output[2] { std::vector<float> (frames), std::vector<float> (frames) };
    float* pointers[2] { output[0].data(), output[1].data() };
    if (error.isNotEmpty() || ! engine->transport().playing())
        state.SkipWithError ((error.isNotEmpty() ? error : juce::String ("not playing")).toRawUTF8());
    else
        runBlocks (state, [&] (int64_t) {
            engine->audioDeviceIOCallbackWithContext (nullptr, 0, pointers, 2, frames, {});
            benchmark::DoNotOptimize (output[0].data());
        });
    engine->unload();
    DeferredDeleteQueue::instance().flushAll();
}

void callbackAutomation (benchmark::State& state) { callbackWith (state, automationSession (true)); }
void callbackWithoutAutomation (benchmark::State& state) { callbackWith (state, automationSession (false)); }
void callbackMidiClip (benchmark::State& state) { callbackWith (state, midiClipSession (true)); }
void callbackWithoutNotes (benchmark::State& state) { callbackWith (state, midiClipSession (false)); }
} // namespace

BENCHMARK (callbackAutomation)->Name ("Callback/64_tracks_256x2048_lanes_128f_48k");
BENCHMARK (callbackWithoutAutomation)->Name ("Callback/64_tracks_without_lanes_128f_48k");
BENCHMARK (callbackMidiClip)->Name ("Callback/midi_track_100000_notes_128f_48k");
BENCHMARK (callbackWithoutNotes)->Name ("Callback/midi_track_without_notes_128f_48k");
BENCHMARK (automationLanes)->Name ("Automation/256x2048_lanes_128f_48k");
BENCHMARK (midiClip)->Name ("MidiSequence/100000_notes_128f_48k");
BENCHMARK_MAIN();
