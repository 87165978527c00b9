#pragma once
// Prepared on the message thread, run by the audio thread: the time-stretch voices of clip playback, and the
// offline stretch the complex bake uses at publication.

#include "playback/RtGraph.h"
#include "playback/WaveformMatch.h"
#include <rubberband/RubberBandStretcher.h>
#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <vector>

struct VoiceBankTestAccess;

namespace StretchEngine
{

// The clip's transposition as a frequency ratio: semitones clamped to -48..48 plus cents clamped to -100..100,
// non-finite values counting as 0; exactly 1 when the sum is 0. Any thread.
double pitchRatio (float semitones, float cents) noexcept;

// A digest of everything in a clip view that a voice's running state depends on: the audio, its place and loop,
// the warp markers, the mode and its settings. Gain, fades and transposition are left out (a voice follows those
// from block to block, and automation moves them), and so is the offset of a beats clip (automation moves it).
// Two views with the same key can share a running voice: a republication that leaves a clip's key unchanged
// need not restart it. Any thread, no allocation.
uint64_t stretchKeyOf (const RtClipView& clip) noexcept;

// The real-time stretcher of "complex": the library's finer engine restricted to its short window, one resolution
// (a start delay of 1280 frames at 48 kHz, which the voice primes and drops, so the clip stays on the grid). The
// faster engine's short window cannot hold a steady tone: with its phase resets at transients (its default) a 220 Hz
// tone came out +38.6 cents at a stretch of 1.25, +34.6 at 0.83, -23.3 at 0.67 and -50.2 at 0.6, and 55 and 110 Hz
// tones more than a semitone out; without them it kept the pitch but not the level (220 Hz 5.2 dB down at 1.6,
// 110 Hz 12.6 dB down at 1.3, a 1000 Hz tone dipping to a quarter of its level every few hundred milliseconds). This
// one keeps tones from 55 Hz to 3 kHz within 0.1 cent and 0.1 dB at stretches 0.6 to 1.6, builds in a quarter of
// the time and costs about as much processor time (bench/StretchBench). (The transient options belong to the faster
// engine and mean nothing here.)
constexpr RubberBand::RubberBandStretcher::Options complexStretcherOptions =
    RubberBand::RubberBandStretcher::OptionProcessRealTime | RubberBand::RubberBandStretcher::OptionEngineFiner
    | RubberBand::RubberBandStretcher::OptionWindowShort;

struct Voice
{
    static constexpr int queueCapacity = 4096;
    static constexpr int windowSize = 4096;
    static constexpr uint32_t initialSeed = 0xa341316cu;
    // The farthest a grain is moved from its nominal place to match the grains before it: half the hop of the
    // longest grain.
    static constexpr int maxGrainSearch = windowSize / 8;

    std::unique_ptr<RubberBand::RubberBandStretcher> stretcherShort;   // complexStretcherOptions
    std::unique_ptr<RubberBand::RubberBandStretcher> stretcherFormant; // real time, finer engine, formants preserved
    double rate = 0.0;
    int32_t maxBlock = 0;
    bool proActive = false;     // renderComplex last used stretcherFormant
    uint8_t stretchEngaged = 0; // the voice last ran a stretcher: a reset also resets both
    uint8_t needsPriming = 1;
    uint64_t pendingDelay = 0;  // stretcher output still to be discarded (its start delay)
    uint64_t startDelay = 0;    // stretcherShort's start delay at preparation
    int64_t latencySamples = 0; // nominal latency of the last renderer: start delay, half a grain, or 0
    double lastBeat = -1.0e9;   // arrangement beat at which the voice expects its next sample; -1e9: none
    std::atomic<bool> needsReset { false };
    std::vector<float> grainWork[3];   // 24 x maxBlock each: stretcher input left, right, and silence for priming
    std::vector<float> mixWork[2];     // 2 x maxBlock + 64 each: stretcher output left, right
    std::vector<float> inputWork[3];   // maxBlock + 4096 each: grain accumulators left, right, weight
    std::vector<float> queues[3];      // grain overlap carried into the next block; room for queueCapacity each
    std::vector<float> window;         // Hann window of windowSize points
    std::vector<float> grainWindow;    // the window laid over the current grain length (windowSize points of room)
    int32_t grainWindowLength = 0;     // the grain length grainWindow holds; 0: none yet
    std::vector<float> grainRead[3];   // a grain's audio left, right, and 1 where it could be read (windowSize + 2 x maxGrainSearch)
    WaveformMatch grainMatch;          // where each grain best continues the grains before it
    bool placeGrains = true;           // grains are moved to match the grains before them; cleared only to measure the search
    int64_t grainClock = 0;     // samples the grain renderer produced since the last reset
    uint32_t seed = initialSeed; // grain jitter generator
    double feedBeat = -1.0e9;   // arrangement beat up to which the stretcher has been fed; -1e9: none
    double lastTimeRatio = 0.0, lastPitchScale = 0.0; // what the active stretcher was last told
    int8_t lastFormantPreserved = -1;                  // -1: not told yet
    double lastFormantScale = -1.0;
    uint64_t stretchKey = 0;    // stretchKeyOf the view the voice last rendered
    char clipId[64] {};
    uint64_t clipProgress = 0;
    uint32_t useStamp = 0;
    uint8_t inUse = 0;

    // True when the voice already fits this rate (within 0.5 Hz) and block size, with its
    // stretchers when they are wanted.
    bool fits (double sampleRate, int block, bool withStretchers) const noexcept;

    // Rebuilds the work vectors, and the stretchers when wanted, for this rate and block size. Message thread.
    void rebuild (double sampleRate, int block, bool withStretchers);

    // Creates the two stretchers for the voice's rate and block size. Message thread.
    void buildStretchers();

    // Marks the voice free and due for a reset before its next block.
    void release() noexcept;

    // The transport wrapped from fromBeat back to toBeat: a voice that expected to continue at fromBeat (within a
    // quarter beat) continues at toBeat, its stretcher feed moved with it. Audio thread: no allocation, no lock.
    void continueAcrossWrap (double fromBeat, double toBeat) noexcept;

    // Starts the voice afresh: stretchers reset when they ran, priming due, no expected beat, grain state cleared.
    // Audio thread: no allocation, no lock.
    void reset() noexcept;

    // Whether the voice can render a span of `frames` samples at this rate in this mode without allocating.
    // Audio thread.
    bool readyFor (double sampleRate, int frames, Mode mode) const noexcept;

    // The three renderers. Each adds the clip's samples first .. end - 1 of the block (beat = the arrangement beat
    // of sample 0, tempo in beats per minute), with its fades and gain, into channel 0 and the last of the first
    // two channels of `out`, reading the audio from the view's resident buffer or through the sample store (misses
    // counted). They read file frames at the clip's own rate and play them at the engine rate at the clip's pitch.
    // Audio thread: no allocation, no lock.
    void renderBeats (const RtClipView& clip, double beat, double tempo, double sampleRate, int first, int end,
                      juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses) noexcept;
    void renderGrainOrWsola (const RtClipView& clip, double beat, double tempo, double sampleRate, int first, int end,
                             juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses, Mode mode) noexcept;
    void renderComplex (const RtClipView& clip, double beat, double tempo, double sampleRate, int first, int end,
                        juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses) noexcept;
};

// A span of the block that follows on from fromBeat without a jump, although it starts at toBeat: the transport
// loop wrapped just before it. fromBeat below -1e8: no wrap.
struct Wrap
{
    double fromBeat = -1.0e9, toBeat = -1.0e9;
};

struct VoiceBank
{
    static constexpr int voiceCount = 64;

    // Prepares every voice for this rate and block size, rebuilding only those that do not fit;
    // returns the rate the bank had before. Message thread, while no block runs or when nothing changes.
    double prepare (double sampleRate, int blockSize);

    // Frees every voice and marks it for reset.
    void releaseAll() noexcept;

    // Creates the stretchers of every voice that lacks them, and keeps creating them at every later
    // prepare. Building 128 stretchers takes seconds, so the bank does it only once a session needs
    // stretch voices, never at a plain device start. Message thread, before the graph that uses them is published.
    void ensureStretchers();

    // The voice a stretched clip plays on in this block: the one it already owns, else a free one, else the least
    // recently used (which restarts); a clip without an id uses the voice of its index. listIndex is the clip's
    // position in the graph's clip list, for views without their own index. Stamps the voice as used.
    // Audio thread: no allocation, no lock.
    Voice& chooseVoice (const RtClipView& clip, int32_t listIndex) noexcept;

    // The voice path of clip rendering: chooses the voice, resets it when asked, when the transport jumped by more
    // than a quarter beat since its last block, or when the clip's stretch changed (stretchKeyOf), and dispatches
    // to the renderer of the clip's mode. A span that starts right after a loop wrap (`wrap`) continues the voice
    // that played up to the loop end. Renders nothing for a voice that is not prepared for this rate and span.
    // Audio thread: no allocation, no lock.
    void renderClip (const RtClipView& clip, int32_t listIndex, double beat, double tempo, double sampleRate,
                     int first, int end, juce::AudioBuffer<float>& out,
                     std::atomic<unsigned long long>* misses, Wrap wrap = {}) noexcept;

    // The transport wrapped from fromBeat back to toBeat (a loop): every voice that expected to continue at
    // fromBeat continues at toBeat without a reset, since the wrap is not a jump. Audio thread, once per wrap, at a
    // moment when every voice has rendered up to the wrap (renderClip's `wrap` does it voice by voice).
    void noteTransportWrap (double fromBeat, double toBeat) noexcept;

    // Whether a graph has clips that play on stretch voices: before such a graph is published the bank needs
    // ensureStretchers, which must not change a voice that the audio thread may be rendering. Any thread.
    static bool usesVoices (const RtGraph& graph) noexcept;

    // Every voice is freed and starts afresh when a clip next chooses one (chooseVoice carries it out). Any thread.
    void requestResetAll() noexcept { resetAll.store (true, std::memory_order_release); }
    // Each voice starts afresh before it next renders. Any thread.
    void requestVoiceResets() noexcept
    {
        for (auto& voice : voices)
            voice.needsReset.store (true, std::memory_order_release);
    }
    // The largest start delay of the voices' stretchers, as the last prepare or ensureStretchers left it. Message
    // thread.
    uint64_t largestVoiceStartDelay() const noexcept { return largestStartDelay; }

private:
    friend struct ::VoiceBankTestAccess;

    int32_t useCounter = 1;
    std::atomic<bool> resetAll { false };
    uint64_t largestStartDelay = 0;
    double rate = 0.0;
    int32_t maxBlock = 0;
    Voice voices[voiceCount];

    bool stretchersWanted = false;
};

// Stretches `source` offline with the finer engine (formants preserved when envelope >= 0.5, scaled by
// 2^(formants - 0.5) when formants is away from 0.5) by the time ratio and pitch scale, following the key frames
// (source frame -> output frame) when there are any. True with the audio in `out`; false with the reason in
// `error`. Message thread (publication); touches nothing shared.
bool runRubberBandOffline (const juce::AudioBuffer<float>& source, double sampleRate, double timeRatio,
                           double pitchScale, float formants, float envelope,
                           const std::map<size_t, size_t>& keyFrames, juce::AudioBuffer<float>& out,
                           juce::String& error);

} // namespace StretchEngine
