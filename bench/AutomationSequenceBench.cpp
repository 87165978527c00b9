// Per-block cost of automation playback (256 lanes of 2,048 points) and of a 100,000-note MIDI clip,
// at 128 frames and 48 kHz, as a share of the block's real-time budget.
#include "playback/AutomationPlayer.h"
#include "playback/MidiSequencePlayer.h"
#include "playback/RtGraph.h"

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

void automationLanes (benchmark::State& state)
{
    using K = AutomationTargetKind;
    constexpr int tracks = 64, lanesPerTrack = 4, points = 2048;
    const K kinds[lanesPerTrack] = { K::mixerGain, K::mixerPan, K::send, K::deviceParam };

    SessionIR session;
    RtGraph graph;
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
            track.automationEnvelopes.add (env);
        }
        session.tracks.add (track);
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

void midiClip (benchmark::State& state)
{
    // 100,000 notes over 2,500 beats (40 per beat, chords of 4 pitches), played looping from the start.
    std::vector<SeqNote> notes;
    for (int i = 0; i < 100000; ++i)
    {
        SeqNote n;
        n.startBeat = (i / 4) * 0.1;
        n.lengthBeats = 0.08;
        n.pitch = (uint8_t) (36 + (i * 7) % 60);
        n.velocity = 100;
        notes.push_back (n);
    }
    const auto sequence = MidiSequence::fromNotes (std::move (notes));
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
} // namespace

BENCHMARK (automationLanes)->Name ("Automation/256x2048_lanes_128f_48k");
BENCHMARK (midiClip)->Name ("MidiSequence/100000_notes_128f_48k");
BENCHMARK_MAIN();
