// Message thread for preparation and the offline stretch; the audio thread for the voice path and the renderers,
// which allocate nothing and take no lock.
#include "playback/StretchEngine.h"

#include "playback/SampleStore.h"
#include "playback/WarpMap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace StretchEngine
{

namespace
{
using RB = RubberBand::RubberBandStretcher;

double clampFinite (float value, double low, double high) noexcept
{
    return std::isfinite (value) ? std::clamp ((double) value, low, high) : 0.0;
}

// The clip's fades (linear in beats, on the unlooped clip time) times its gain at an arrangement beat.
float clipGainAt (const RtClipView& clip, double beat) noexcept
{
    return (float) (WarpMap::fadeGain (clip, beat) * clip.gain);
}

// The two channels a renderer adds into: the first, and the last of the first two (the same for a mono buffer).
struct Outputs
{
    float* left;
    float* right;

    explicit Outputs (juce::AudioBuffer<float>& out) noexcept
        : left (out.getWritePointer (0)),
          right (out.getWritePointer (std::min (out.getNumChannels(), 2) - 1))
    {
    }

    void add (int i, float l, float r) const noexcept
    {
        left[i] += l;
        right[i] += r;
    }
};

// File frames per output sample at the clip's own speed: a file at another rate than the engine's is read at its
// own rate, so that it keeps its pitch.
double rateRatio (const RtClipView& clip, double sampleRate) noexcept
{
    return WarpMap::rateOf (clip) / sampleRate;
}

double defaultGrainMs (Mode mode) noexcept
{
    switch (mode)
    {
        case Mode::beats: return 40.0;
        case Mode::tones: return 90.0;
        case Mode::texture: return 35.0;
        case Mode::varispeed:
        case Mode::complex:
        case Mode::complexBake:
        case Mode::complexPro: break;
    }
    return 50.0;
}

struct Fnv
{
    uint64_t h = 14695981039346656037ull;

    template <typename T>
    void add (const T& value) noexcept
    {
        unsigned char bytes[sizeof (T)];
        std::memcpy (bytes, &value, sizeof (T));
        for (auto b : bytes)
            h = (h ^ b) * 1099511628211ull;
    }
};
} // namespace

double pitchRatio (float semitones, float cents) noexcept
{
    double c = clampFinite (cents, -100.0, 100.0);
    const double total = clampFinite (semitones, -48.0, 48.0) + c / 100.0;
    return total == 0.0 ? 1.0 : std::exp2 (total / 12.0);
}

uint64_t stretchKeyOf (const RtClipView& clip) noexcept
{
    Fnv f;
    for (size_t i = 0; i < sizeof (clip.id) && clip.id[i] != 0; ++i)
        f.add (clip.id[i]);
    f.add (clip.asset);
    f.add (clip.bakedL);
    f.add (clip.bakedLength);
    f.add (clip.fileRate);
    f.add (clip.startBeat);
    f.add (clip.lengthBeats);
    if (clip.stretchMode != Mode::beats)
        f.add (clip.offsetBeats);
    f.add (clip.loopOn);
    if (clip.loopOn)
    {
        f.add (clip.loopStartBeat);
        f.add (clip.loopEndBeat);
    }
    f.add (clip.warped);
    f.add (clip.markerCount);
    for (int i = 0; i < std::clamp (clip.markerCount, 0, RtClipView::maxMarkers); ++i)
    {
        f.add (clip.markers[i].beat);
        f.add (clip.markers[i].seconds);
    }
    f.add (clip.stretchMode);
    f.add (clip.baked);
    f.add (clip.stretchGrainMs);
    f.add (clip.stretchFluctuation);
    f.add (clip.transientResolution);
    f.add (clip.transientLoopMode);
    f.add (clip.transientEnvelope);
    f.add (clip.complexProFormants);
    f.add (clip.complexProEnvelope);
    return f.h;
}

//==============================================================================================================
// Preparation (message thread)

bool Voice::fits (double sampleRate, int block, bool withStretchers) const noexcept
{
    return std::abs (rate - sampleRate) < 0.5 && maxBlock >= block
        && (! withStretchers || (stretcherShort != nullptr && stretcherFormant != nullptr))
        && ! window.empty() && ! grainWork[0].empty() && inputWork[0].size() >= (size_t) (block + 4096)
        && grainRead[0].size() >= (size_t) (windowSize + 2 * maxGrainSearch);
}

void Voice::rebuild (double sampleRate, int block, bool withStretchers)
{
    rate = sampleRate;
    maxBlock = block;
    for (auto& v : grainWork)
        v.assign ((size_t) (24 * block), 0.0f);
    for (auto& v : mixWork)
        v.assign ((size_t) (2 * block + 64), 0.0f);
    for (auto& v : inputWork)
        v.assign ((size_t) (block + 4096), 0.0f);
    for (auto& q : queues)
    {
        q.clear();
        q.reserve (queueCapacity);
    }
    window.resize (windowSize);
    for (int i = 0; i < windowSize; ++i)
        window[(size_t) i] = (float) (0.5 - 0.5 * std::cos (2.0 * juce::MathConstants<double>::pi * i / (windowSize - 1)));
    grainWindow.assign (windowSize, 0.0f);
    grainWindowLength = 0;
    for (auto& v : grainRead)
        v.assign ((size_t) (windowSize + 2 * maxGrainSearch), 0.0f);
    grainMatch.prepare (windowSize, maxGrainSearch);

    stretcherShort.reset();
    stretcherFormant.reset();
    if (withStretchers)
        buildStretchers();
    needsPriming = 1;
    pendingDelay = 0;
    latencySamples = 0;
    grainClock = 0;
    proActive = false;
    lastTimeRatio = lastPitchScale = 0.0;
    lastFormantPreserved = -1;
    lastFormantScale = -1.0;
}

namespace
{
// The library writes its warnings to the standard error stream from inside process(): on the audio thread that
// would be I/O, so the real-time stretchers are given a logger that drops them.
struct SilentLogger final : RB::Logger
{
    void log (const char*) override {}
    void log (const char*, double) override {}
    void log (const char*, double, double) override {}
};

std::shared_ptr<RB::Logger> silentLogger()
{
    static const auto logger = std::make_shared<SilentLogger>();
    return logger;
}

// A real-time stretcher builds its resamplers and some of its windows the first time a pitch or time ratio needs
// them, inside process(). Running it once through the extremes here, at preparation, leaves nothing for the audio
// thread to allocate; the reset then returns it to its starting state (what it built stays).
void warmUp (RB& stretcher, std::vector<float>& silence)
{
    const float* in[2] = { silence.data(), silence.data() };
    const size_t frames = std::min<size_t> (silence.size(), 2048);
    static constexpr double extremes[][2] = { { 0.05, 1.0 / 32.0 }, { 20.0, 32.0 }, { 1.0, 1.0 / 32.0 }, { 1.0, 32.0 },
                                              { 0.05, 32.0 }, { 20.0, 1.0 / 32.0 }, { 1.0, 1.0 } };
    for (const auto& e : extremes)
    {
        stretcher.setTimeRatio (e[0]);
        stretcher.setPitchScale (e[1]);
        stretcher.process (in, frames, false);
        stretcher.reset();
    }
}
} // namespace

void Voice::buildStretchers()
{
    const auto rbRate = (size_t) std::lround (rate);
    stretcherShort = std::make_unique<RB> (rbRate, 2, silentLogger(), complexStretcherOptions, 1.0, 1.0);
    stretcherFormant = std::make_unique<RB> (rbRate, 2, silentLogger(),
                                             RB::OptionProcessRealTime | RB::OptionFormantPreserved | RB::OptionEngineFiner, 1.0, 1.0);
    stretcherShort->setMaxProcessSize ((size_t) (24 * maxBlock));
    stretcherFormant->setMaxProcessSize ((size_t) (24 * maxBlock));
    warmUp (*stretcherShort, grainWork[2]);
    warmUp (*stretcherFormant, grainWork[2]);
    needsPriming = 1;
    proActive = false;
    lastTimeRatio = lastPitchScale = 0.0;
    lastFormantPreserved = -1;
    lastFormantScale = -1.0;
    startDelay = (uint64_t) stretcherShort->getStartDelay();
    latencySamples = (int64_t) startDelay;
}

void Voice::release() noexcept
{
    needsReset.store (true, std::memory_order_release);
    inUse = 0;
    std::memset (clipId, 0, sizeof (clipId));
    useStamp = 0;
}

double VoiceBank::prepare (double sampleRate, int blockSize)
{
    const double previous = rate;
    const double r = sampleRate > 0.0 ? sampleRate : 48000.0;
    const int k = juce::jmax (blockSize, 32);
    rate = r;
    maxBlock = k;
    largestStartDelay = 0;
    for (auto& v : voices)
    {
        if (! v.fits (r, k, stretchersWanted))
            v.rebuild (r, k, stretchersWanted);
        largestStartDelay = juce::jmax (largestStartDelay, v.startDelay);
    }
    return previous;
}

void VoiceBank::ensureStretchers()
{
    stretchersWanted = true;
    for (auto& v : voices)
    {
        if (v.maxBlock < 1)
            v.rebuild (rate > 0.0 ? rate : 48000.0, juce::jmax (maxBlock, 32), true);
        else if (v.stretcherShort == nullptr || v.stretcherFormant == nullptr)
            v.buildStretchers();
        largestStartDelay = juce::jmax (largestStartDelay, v.startDelay);
    }
}

void VoiceBank::releaseAll() noexcept
{
    resetAll.store (false, std::memory_order_release);
    for (auto& v : voices)
        v.release();
    useCounter = 1;
}

//==============================================================================================================
// Voice path (audio thread)

void Voice::reset() noexcept
{
    if (stretchEngaged != 0)
        for (auto* stretcher : { stretcherShort.get(), stretcherFormant.get() })
            if (stretcher != nullptr)
            {
                // Back to the ratios a new stretcher has before the reset: through a reset the short window keeps
                // the timing of the ratio it last ran at, and a clip played at 1:1 next came out 91 samples early for
                // its first half second, until the stretcher caught up with a jump.
                stretcher->setTimeRatio (1.0);
                stretcher->setPitchScale (1.0);
                stretcher->reset();
            }
    stretchEngaged = 0;
    needsPriming = 1;
    pendingDelay = 0;
    lastBeat = -1.0e9;
    feedBeat = -1.0e9;
    grainClock = 0;
    lastTimeRatio = lastPitchScale = 0.0;
    lastFormantPreserved = -1;
    lastFormantScale = -1.0;
    for (auto& q : queues)
        q.clear();
}

bool Voice::readyFor (double sampleRate, int frames, Mode mode) const noexcept
{
    const bool stretched = mode == Mode::complex || mode == Mode::complexPro;
    return std::abs (rate - sampleRate) < 0.5 && maxBlock >= frames && ! grainWork[0].empty()
        && ! window.empty()
        && (! stretched || (stretcherShort != nullptr && stretcherFormant != nullptr))
        && inputWork[0].size() >= (size_t) (std::max (frames, (int) maxBlock) + 4096);
}

Voice& VoiceBank::chooseVoice (const RtClipView& clip, int32_t listIndex) noexcept
{
    if (resetAll.exchange (false, std::memory_order_acq_rel))
    {
        for (auto& v : voices)
        {
            v.inUse = 0;
            std::memset (v.clipId, 0, sizeof (v.clipId));
            v.useStamp = 0;
        }
        useCounter = 1;
    }

    Voice* chosen = nullptr;
    if (clip.id[0] != 0)
    {
        for (auto& v : voices)
            if (v.inUse != 0 && std::strncmp (v.clipId, clip.id, sizeof (v.clipId)) == 0)
            {
                chosen = &v;
                break;
            }
        if (chosen == nullptr)
        {
            for (auto& v : voices)
                if (v.inUse == 0)
                {
                    chosen = &v;
                    break;
                }
            if (chosen == nullptr)
            {
                chosen = &voices[0];
                for (auto& v : voices)
                    if (v.useStamp < chosen->useStamp)
                        chosen = &v;
                chosen->needsReset.store (true, std::memory_order_release);
            }
            chosen->inUse = 1;
            std::memset (chosen->clipId, 0, sizeof (chosen->clipId));
            std::memcpy (chosen->clipId, clip.id, strnlen (clip.id, sizeof (chosen->clipId) - 1));
            chosen->clipProgress = 0;
        }
    }
    else
    {
        const int index = std::clamp (clip.clipIndex >= 0 ? clip.clipIndex : listIndex, 0, voiceCount - 1);
        chosen = &voices[index];
        if (chosen->inUse == 0 || chosen->clipId[0] != 0)
        {
            chosen->needsReset.store (true, std::memory_order_release);
            chosen->inUse = 1;
            std::memset (chosen->clipId, 0, sizeof (chosen->clipId));
        }
    }
    useCounter = (int32_t) ((uint32_t) useCounter + 1u);
    chosen->useStamp = (uint32_t) useCounter;
    return *chosen;
}

void VoiceBank::renderClip (const RtClipView& clip, int32_t listIndex, double beat, double tempo, double sampleRate,
                            int first, int end, juce::AudioBuffer<float>& out,
                            std::atomic<unsigned long long>* misses, Wrap wrap) noexcept
{
    auto& voice = chooseVoice (clip, listIndex);
    if (sampleRate <= 0.0 || end - first < 1 || out.getNumChannels() < 1 || ! voice.readyFor (sampleRate, end - first, clip.stretchMode))
        return;
    if (wrap.fromBeat > -1.0e8)
        voice.continueAcrossWrap (wrap.fromBeat, wrap.toBeat);

    const double spb = sampleRate / (std::fmax (tempo, 1.0) / 60.0);
    const double firstBeat = beat + first / spb;
    const uint64_t key = stretchKeyOf (clip);
    const bool asked = voice.needsReset.exchange (false, std::memory_order_acq_rel);
    const bool jumped = voice.lastBeat > -1.0e8 && std::abs (firstBeat - voice.lastBeat) > 0.25;
    if (asked || jumped || key != voice.stretchKey)
        voice.reset();
    voice.stretchKey = key;

    switch (clip.stretchMode)
    {
        case Mode::complex:
        case Mode::complexPro:
            voice.stretchEngaged = 1;
            voice.renderComplex (clip, beat, tempo, sampleRate, first, end, out, misses);
            break;
        case Mode::tones:
        case Mode::texture:
            voice.stretchEngaged = 0;
            voice.renderGrainOrWsola (clip, beat, tempo, sampleRate, first, end, out, misses, clip.stretchMode);
            break;
        case Mode::beats:
            voice.stretchEngaged = 0;
            voice.renderBeats (clip, beat, tempo, sampleRate, first, end, out, misses);
            break;
        case Mode::varispeed:
        case Mode::complexBake:
            break; // played by the direct path, never by a voice
    }
}

void Voice::continueAcrossWrap (double fromBeat, double toBeat) noexcept
{
    if (! (lastBeat > -1.0e8 && std::abs (lastBeat - fromBeat) <= 0.25))
        return;
    const double shift = toBeat - fromBeat;
    lastBeat += shift;
    if (feedBeat > -1.0e8)
        feedBeat += shift;
}

void VoiceBank::noteTransportWrap (double fromBeat, double toBeat) noexcept
{
    for (auto& v : voices)
        v.continueAcrossWrap (fromBeat, toBeat);
}

bool VoiceBank::usesVoices (const RtGraph& graph) noexcept
{
    for (const auto& clip : graph.clips)
        if (clip.usesVoice)
            return true;
    return false;
}

//==============================================================================================================
// Beats: the clip cut into slices, each played from its own start in its own slot of the arrangement.

namespace
{
struct Slices
{
    static constexpr int maxEdges = RtClipView::maxMarkers + 2;
    double length = 1.0;
    double sliceBeats = 0.25; // regular slices when edgeCount is 0
    int regularCount = 1;
    double edges[maxEdges] {};
    int edgeCount = 0;

    Slices (const RtClipView& clip) noexcept
    {
        length = std::fmax (clip.lengthBeats, 0.001);
        static constexpr double resolutions[] = { 0.0, 1.0, 0.5, 0.25, 0.125, 0.0625 };
        const auto code = (int) clip.transientResolution;
        const double s = code >= 1 && code <= 5 ? resolutions[code] : 0.0;
        if (s == 0.0 && clip.warped && clip.markerCount >= 2)
        {
            double bounds[RtClipView::maxMarkers];
            int count = 0;
            for (int i = 0; i < std::min (clip.markerCount, RtClipView::maxMarkers); ++i)
            {
                const double b = clip.markers[i].beat - clip.offsetBeats;
                if (b < -1.0e-6 || b > length + 1.0e-6)
                    continue;
                const double clamped = std::clamp (b, 0.0, length);
                if (count == 0 || clamped - bounds[count - 1] >= 1.0e-9)
                    bounds[count++] = clamped;
            }
            if (count >= 2)
            {
                if (bounds[0] > 1.0e-6)
                    edges[edgeCount++] = 0.0;
                for (int i = 0; i < count; ++i)
                    edges[edgeCount++] = bounds[i];
                if (bounds[count - 1] < length - 1.0e-6)
                    edges[edgeCount++] = length;
                return;
            }
        }
        sliceBeats = s > 0.0 ? s : 0.25;
        regularCount = std::max (1, (int) std::ceil (length / sliceBeats - 1.0e-9));
    }

    int count() const noexcept { return edgeCount > 0 ? edgeCount - 1 : regularCount; }

    // The slice that plays at clip-local beat h: the first whose end lies beyond h, else the last.
    int indexAt (double h) const noexcept
    {
        if (edgeCount > 0)
        {
            for (int i = 0; i + 1 < edgeCount; ++i)
                if (edges[i + 1] > h)
                    return i;
            return edgeCount - 2;
        }
        int k = (int) std::floor (std::fmax (h, 0.0) / sliceBeats);
        if ((k + 1) * sliceBeats <= h)
            ++k;
        return std::clamp (k, 0, regularCount - 1);
    }

    double startOf (int i) const noexcept { return edgeCount > 0 ? edges[i] : i * sliceBeats; }
    double endOf (int i) const noexcept
    {
        if (edgeCount > 0)
            return edges[i + 1];
        return i == regularCount - 1 ? length : (i + 1) * sliceBeats;
    }
};

// How long a beats slice cut at its slot's end takes to fade out.
constexpr double cutFadeSeconds = 0.002;
} // namespace

void Voice::renderBeats (const RtClipView& clip, double beat, double tempo, double sampleRate, int first, int end,
                         juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses) noexcept
{
    const double bps = std::fmax (tempo, 1.0) / 60.0;
    const double spb = sampleRate / bps;
    const Slices slices (clip);
    latencySamples = 0;
    const double envelope = std::clamp ((double) clip.transientEnvelope, 0.0, 100.0) / 100.0;
    const bool shaped = clip.transientEnvelope < 99.5f;
    const bool looping = clip.transientLoopMode != TransientLoopMode::off;
    const double transposition = pitchRatio (clip.pitchCoarse, clip.pitchFine);
    const double ownSpeed = rateRatio (clip, sampleRate); // file frames per output sample at the file's own pace
    const Outputs outputs (out);

    int current = -1;
    double beatStart = 0.0, beatEnd = 0.0, fileStart = 0.0, audio = 1.0;
    WarpMap::ClipReader reader (clip, misses);
    for (int i = first; i < end; ++i)
    {
        const double b = beat + i / spb;
        const double h = WarpMap::foldIntoLoop (clip, b - clip.startBeat);
        if (const int index = slices.indexAt (h); index != current)
        {
            current = index;
            beatStart = slices.startOf (index);
            beatEnd = slices.endOf (index);
            const double a = WarpMap::frameOfLocalBeat (clip, beatStart, bps);
            const double z = WarpMap::frameOfLocalBeat (clip, beatEnd, bps);
            fileStart = std::fmin (a, z);
            audio = std::fmax (std::fmax (a, z) - fileStart, 1.0);
        }
        const double slot = spb * std::fmax (beatEnd - beatStart, 1.0e-9);
        const double elapsed = std::fmax (spb * (h - beatStart), 0.0);
        const double x = elapsed / slot;
        // Every slice plays at its own speed (times the transposition) from its own start, whatever its slot: a
        // slice fitted to a shorter slot by reading it faster would be a repitch. A slice that ends before its slot
        // is silent or repeats its second half, so every read stays inside the slice; one that outlasts its slot is
        // cut where the next slice begins.
        const double speed = transposition * ownSpeed;
        const double played = elapsed * speed;
        double offset = played;
        if (played >= audio)
        {
            if (! looping)
                continue;
            const double half = audio / 2.0;
            const double loop = std::fmax (audio - half, 1.0);
            const double d = played - audio;
            if (clip.transientLoopMode == TransientLoopMode::forward)
                offset = half + std::fmod (d, loop);
            else
            {
                const double m = std::fmod (d, 2.0 * loop);
                offset = half + (m < loop ? m : 2.0 * loop - m);
            }
        }

        float g = clipGainAt (clip, b);
        // The transient envelope is laid over the slot, so a shaped slice has faded out by the slot's end, cut or
        // not.
        if (shaped)
        {
            const double y = std::clamp (x, 0.0, 1.0);
            if (y > envelope)
            {
                g *= (float) std::fmax (1.0 - (y - envelope) / std::fmax (1.0 - envelope, 0.001), 0.0);
                if (looping)
                    g *= (float) std::fmax (envelope, 0.15);
            }
        }
        // A cut slice (more than half a frame of its audio left at the slot's end) also fades out over its last
        // moments, so that an unshaped slice stops without a click. At the audio's own tempo the slices join
        // seamlessly and nothing fades.
        if (audio - slot * speed > 0.5)
        {
            const double fade = std::fmin (cutFadeSeconds * sampleRate, 0.25 * slot);
            const double left = slot - elapsed;
            if (left < fade)
                g *= (float) std::fmax (left / fade, 0.0);
        }
        if (g <= 1.0e-6f)
            continue;
        float l = 0.0f, r = 0.0f;
        if (reader.read (fileStart + offset, l, r))
            outputs.add (i, l * g, r * g);
    }
    lastBeat = beat + end / spb;
}

//==============================================================================================================
// Tones and texture: windowed grains at a fixed hop, each read at the clip's pitch around the frame its centre
// maps to, moved by up to half a hop to where its waveform best continues the grains before it, overlap-added and
// normalised by the summed window.

void Voice::renderGrainOrWsola (const RtClipView& clip, double beat, double tempo, double sampleRate, int first,
                                int end, juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses,
                                Mode mode) noexcept
{
    const int n = end - first;
    const double bps = std::fmax (tempo, 1.0) / 60.0;
    const double spb = sampleRate / bps;
    const double ms = clip.stretchGrainMs > 0.0f ? (double) clip.stretchGrainMs : defaultGrainMs (mode);
    const int length = std::clamp ((int) std::lround (sampleRate * ms / 1000.0), 256, windowSize);
    const int hop = length / 4;
    const int grain = length & ~1;
    latencySamples = length / 2;
    const double jitter = clip.stretchFluctuation >= 0.0f ? std::fmin ((double) clip.stretchFluctuation, 1.0)
                                                          : (mode == Mode::texture ? 0.35 : 0.0);
    // Grains read at their nominal places meet the grains before them at whatever phase the stretch leaves, and
    // a steady tone cancels itself where they overlap: each grain is moved to where it matches them.
    const int search = placeGrains ? std::min (hop / 2 / WaveformMatch::decimation * WaveformMatch::decimation, (int) maxGrainSearch) : 0;
    const int span = n + grain;
    if (inputWork[0].size() < (size_t) span || inputWork[1].size() < (size_t) span || inputWork[2].size() < (size_t) span
        || grainWindow.size() < (size_t) grain || grainRead[2].size() < (size_t) (grain + 2 * search)
        || ! grainMatch.fits (grain - hop, search))
        return;
    if (grainWindowLength != grain)
    {
        for (int k = 0; k < grain; ++k)
            grainWindow[(size_t) k] = window[(size_t) ((int64_t) k * (windowSize - 1) / (grain - 1))];
        grainWindowLength = grain;
    }

    float* accL = inputWork[0].data();
    float* accR = inputWork[1].data();
    float* accW = inputWork[2].data();
    std::fill (accL, accL + span, 0.0f);
    std::fill (accR, accR + span, 0.0f);
    std::fill (accW, accW + span, 0.0f);
    const int carried = std::min ((int) queues[0].size(), span);
    for (int i = 0; i < carried; ++i)
    {
        accL[i] += queues[0][(size_t) i];
        accR[i] += queues[1][(size_t) i];
        accW[i] += queues[2][(size_t) i];
    }

    // Grains that began in an earlier block are already in the tails; only a fresh start (nothing carried) also
    // takes the grains that would have begun before it, so that its first samples are covered.
    const double step = pitchRatio (clip.pitchCoarse, clip.pitchFine) * rateRatio (clip, sampleRate);
    const double firstBeat = beat + first / spb;
    const int64_t from = grainClock == 0 && carried == 0 ? grainClock - grain + 1 : grainClock;
    int64_t t = (from >= 0 ? (from + hop - 1) / hop : -((-from) / hop)) * hop;
    WarpMap::ClipReader reader (clip, misses);
    float* readL = grainRead[0].data();
    float* readR = grainRead[1].data();
    float* readable = grainRead[2].data();
    // Samples from .. to - 1 of a run read every `step` frames from `startFrame`; silence where nothing can be read.
    auto readRun = [&] (double startFrame, int runFrom, int runTo) noexcept {
        for (int j = runFrom; j < runTo; ++j)
        {
            float l = 0.0f, r = 0.0f;
            const bool ok = reader.read (startFrame + j * step, l, r);
            readL[j] = ok ? l : 0.0f;
            readR[j] = ok ? r : 0.0f;
            readable[j] = ok ? 1.0f : 0.0f;
        }
    };
    const float* shape = grainWindow.data();
    for (; t < grainClock + n; t += hop)
    {
        const double centreBeat = firstBeat + (double) (t - grainClock + grain / 2) / spb;
        double centre = WarpMap::clipFrame (clip, centreBeat - clip.startBeat, bps);
        if (jitter > 0.0)
        {
            seed = seed * 1664525u + 1013904223u;
            centre += ((double) (seed & 0xffffu) / 65535.0 - 0.5) * jitter * grain;
        }
        const int base = (int) (t - grainClock);
        const int kFrom = std::max (0, -base), kTo = std::min (grain, span - base);
        if (kTo <= kFrom)
            continue;
        // The run begins `search` samples before the grain's nominal start: at offset d, grain sample k is run
        // sample k + search + d. Earlier grains of the voice lie under all of this grain but its last hop.
        readRun (centre - (grain / 2 + search) * step, kFrom, kTo + 2 * search);
        const int overlapTo = std::min (kTo, grain - hop);
        const int at = search + (search > 0 && overlapTo > kFrom
                                     ? grainMatch.bestOffset (accL + base + kFrom, accR + base + kFrom, accW + base + kFrom,
                                                              shape + kFrom, readL + kFrom, readR + kFrom,
                                                              overlapTo - kFrom, search)
                                     : 0);
        for (int k = kFrom; k < kTo; ++k)
        {
            const float w = shape[k];
            accL[base + k] += readL[k + at] * w;
            accR[base + k] += readR[k + at] * w;
            accW[base + k] += readable[k + at] * w;
        }
    }

    const Outputs outputs (out);
    for (int i = 0; i < n; ++i)
        if (accW[i] > 1.0e-6f)
        {
            const float g = clipGainAt (clip, firstBeat + i / spb) / accW[i];
            outputs.add (first + i, accL[i] * g, accR[i] * g);
        }

    if (grain <= queueCapacity)
        for (int c = 0; c < 3; ++c)
        {
            queues[c].resize ((size_t) grain); // within the reserved capacity: no allocation
            std::copy (inputWork[c].data() + n, inputWork[c].data() + span, queues[c].data());
        }
    grainClock += n;
    lastBeat = beat + end / spb;
}

//==============================================================================================================
// Complex: a real-time stretcher fed exactly the audio the clip plays in the block, told the block's time ratio.

namespace
{
// Relative change of a time ratio below which the stretcher is not told it (see renderComplex).
constexpr double ratioTolerance = 1.0e-9;
} // namespace

void Voice::renderComplex (const RtClipView& clip, double beat, double tempo, double sampleRate, int first, int end,
                           juce::AudioBuffer<float>& out, std::atomic<unsigned long long>* misses) noexcept
{
    const bool pro = clip.stretchMode == Mode::complexPro || std::abs (clip.complexProFormants - 0.5f) > 0.001f;
    auto* stretcher = (pro ? stretcherFormant : stretcherShort).get();
    if (stretcher == nullptr)
        return;
    if (pro != proActive)
    {
        proActive = pro;
        needsPriming = 1;
        pendingDelay = 0;
        lastTimeRatio = lastPitchScale = 0.0;
        lastFormantPreserved = -1;
        lastFormantScale = -1.0;
        latencySamples = (int64_t) stretcher->getStartDelay();
    }
    // Told only on a change: the library reconsiders its configuration at every such call.
    const auto preserved = (int8_t) (clip.complexProEnvelope >= 0.5f ? 1 : 0);
    if (preserved != lastFormantPreserved)
    {
        stretcher->setFormantOption (preserved != 0 ? RB::OptionFormantPreserved : RB::OptionFormantShifted);
        lastFormantPreserved = preserved;
    }
    const double formantScale = std::abs (clip.complexProFormants - 0.5f) > 0.001f
                                    ? std::exp2 ((double) clip.complexProFormants - 0.5) : 0.0;
    if (pro && formantScale != lastFormantScale)
    {
        stretcher->setFormantScale (formantScale);
        lastFormantScale = formantScale;
    }

    // The stretcher takes file frames as if they were at the engine rate; the pitch scale brings a file at
    // another rate back to its own pitch.
    double pitch = pitchRatio (clip.pitchCoarse, clip.pitchFine) * rateRatio (clip, sampleRate);
    if (! (std::isfinite (pitch) && pitch > 0.0))
        pitch = 1.0;

    float* inputs[2] = { grainWork[0].data(), grainWork[1].data() };
    float* outs[2] = { mixWork[0].data(), mixWork[1].data() };
    const auto inputCapacity = (int) grainWork[0].size();
    const auto outCapacity = (int) mixWork[0].size();

    if (needsPriming != 0)
    {
        stretcher->setTimeRatio (1.0);
        stretcher->setPitchScale (pitch);
        lastTimeRatio = 1.0;
        lastPitchScale = pitch;
        pendingDelay = stretcher->getStartDelay();
        latencySamples = (int64_t) pendingDelay;
        const float* silent[2] = { grainWork[2].data(), grainWork[2].data() };
        for (size_t pad = stretcher->getPreferredStartPad(); pad > 0;)
        {
            const size_t piece = std::min (pad, (size_t) grainWork[2].size());
            stretcher->process (silent, piece, false);
            pad -= piece;
            for (int got = stretcher->available(); got > 0 && pendingDelay > 0; got = stretcher->available())
            {
                const auto taken = stretcher->retrieve (outs, (size_t) std::min<uint64_t> ((uint64_t) std::min (got, outCapacity), pendingDelay));
                if (taken == 0)
                    break;
                pendingDelay -= std::min<uint64_t> (taken, pendingDelay);
            }
        }
        needsPriming = 0;
    }

    const int n = end - first;
    const double bps = std::fmax (tempo, 1.0) / 60.0;
    const double spb = sampleRate / bps;
    const double beatA = beat + first / spb, beatB = beat + end / spb;
    // The audio the clip plays in the block, summed across a loop wrap inside it.
    const double advance = WarpMap::framesBetween (clip, beatA - clip.startBeat, beatB - clip.startBeat, bps);
    const int frames = std::clamp (std::isfinite (advance) && advance >= 1.0e-6 ? (int) std::lround (advance) : n,
                                   1, inputCapacity);
    // The ratio comes from the exact advance, not the rounded count: a ratio off by the rounding would make the
    // stretcher produce a fraction of a sample more or less than is taken every block, a latency that drifts.
    double ratio = (double) n / std::clamp (std::isfinite (advance) && advance >= 1.0e-6 ? advance : (double) n,
                                            1.0, (double) inputCapacity);
    ratio = std::isfinite (ratio) ? std::clamp (ratio, 0.05, 20.0) : 1.0;
    // Rounding moves the ratio of a steady stretch by parts in 1e13 from block to block, around 1 at the clip's own
    // tempo. The library's faster engine answered such a flicker around 1 by playing a steady tone out of tune (by
    // over a semitone when it flickered at every call), so a ratio this close to 1 is exactly 1 and a change this
    // small is not told, whichever engine runs. What is not told drifts the output by under a sample an hour.
    if (std::abs (ratio - 1.0) < ratioTolerance)
        ratio = 1.0;
    if (std::abs (ratio - lastTimeRatio) > ratioTolerance * ratio)
    {
        stretcher->setTimeRatio (ratio);
        lastTimeRatio = ratio;
    }
    if (pitch != lastPitchScale)
    {
        stretcher->setPitchScale (pitch);
        lastPitchScale = pitch;
    }

    // The stretcher is fed continuously: what an earlier block fed ahead (to fill its output) is not fed again.
    // Each fed sample steps one frame of the clip's audio (the exact advance, not the block's rounded count): fed
    // at the rounded count, the audio would be resampled a little differently from block to block, which the
    // stretcher answers with dips in a steady tone.
    const double exactFrames = std::isfinite (advance) && advance >= 1.0e-6 ? advance : (double) frames;
    const double beatsPerFrame = (beatB - beatA) / std::clamp (exactFrames, 1.0, (double) inputCapacity);
    if (feedBeat < beatA - 1.0e-9 || feedBeat > beatB + 0.5)
        feedBeat = beatA;
    auto feed = [&] (int count) noexcept {
        count = std::clamp (count, 0, inputCapacity);
        {
            // The asset's lock is let go before the stretcher runs.
            WarpMap::ClipReader reader (clip, misses);
            for (int j = 0; j < count; ++j)
            {
                float l = 0.0f, r = 0.0f;
                const double frame = WarpMap::clipFrame (clip, feedBeat + j * beatsPerFrame - clip.startBeat, bps);
                if (! reader.read (frame, l, r))
                    l = r = 0.0f;
                inputs[0][j] = l;
                inputs[1][j] = r;
            }
        }
        if (count > 0)
            stretcher->process (inputs, (size_t) count, false);
        feedBeat += count * beatsPerFrame;
    };
    feed (feedBeat < beatB ? (int) std::lround ((beatB - feedBeat) / beatsPerFrame) : 0);

    const Outputs outputs (out);
    int written = 0;
    auto drain = [&]() noexcept {
        int retrieved = 0;
        while (written < n)
        {
            const int got = stretcher->available();
            if (got <= 0)
                break;
            const auto want = std::min<uint64_t> ((uint64_t) std::min (got, outCapacity), pendingDelay + (uint64_t) (n - written));
            const auto taken = (int) stretcher->retrieve (outs, (size_t) want);
            if (taken <= 0)
                break;
            retrieved += taken;
            const int dropped = (int) std::min<uint64_t> ((uint64_t) taken, pendingDelay);
            pendingDelay -= (uint64_t) dropped;
            for (int k = dropped; k < taken && written < n; ++k, ++written)
            {
                const int i = first + written;
                const float g = clipGainAt (clip, beat + i / spb);
                outputs.add (i, outs[0][k] * g, outs[1][k] * g);
            }
        }
        return retrieved;
    };
    // A stretcher that needs more input than the block brings (its look-ahead, at the start) gets the audio that
    // follows, so that the block is filled and its output keeps up with the arrangement; later blocks then feed
    // that much less. Input it does not ask for would only wait inside it as latency; the finer engine, though,
    // asks in small steps while it works in whole hops, so it is given at least 256 frames a round.
    const size_t leastFed = stretcher->getEngineVersion() >= 3 ? 256 : 1;
    drain();
    for (int round = 0; round < 8 && written < n; ++round)
    {
        const auto required = stretcher->getSamplesRequired();
        if (required == 0)
            break;
        feed ((int) std::min<size_t> (std::max (required, leastFed), (size_t) inputCapacity));
        drain();
    }
    lastBeat = beatB;
}

//==============================================================================================================
// Offline stretch (message thread)

bool runRubberBandOffline (const juce::AudioBuffer<float>& source, double sampleRate, double timeRatio,
                           double pitchScale, float formants, float envelope,
                           const std::map<size_t, size_t>& keyFrames, juce::AudioBuffer<float>& out,
                           juce::String& error)
{
    const int channels = source.getNumChannels();
    const int frames = source.getNumSamples();
    if (frames <= 0 || channels <= 0)
    {
        error = "stretch: empty input";
        return false;
    }
    if (! (std::isfinite (timeRatio) && timeRatio > 0.0))
    {
        error = "stretch: invalid time ratio";
        return false;
    }

    RB::Options options = RB::OptionProcessOffline | RB::OptionEngineFiner;
    if (envelope >= 0.5f)
        options |= RB::OptionFormantPreserved;
    RB stretcher ((size_t) std::lround (sampleRate), (size_t) channels, options, timeRatio, pitchScale);
    stretcher.setExpectedInputDuration ((size_t) frames);
    if (std::abs (formants - 0.5f) > 0.001f)
        stretcher.setFormantScale (std::exp2 ((double) formants - 0.5));
    if (! keyFrames.empty())
        stretcher.setKeyFrameMap (keyFrames);

    std::vector<const float*> in ((size_t) channels);
    for (int c = 0; c < channels; ++c)
        in[(size_t) c] = source.getReadPointer (c);
    stretcher.study (in.data(), (size_t) frames, true);

    out.setSize (channels, (int) std::ceil (timeRatio * frames) + 64);
    out.clear();
    int produced = 0;
    std::vector<float*> dest ((size_t) channels);
    auto collect = [&] {
        for (int got = stretcher.available(); got > 0; got = stretcher.available())
        {
            if (produced + got > out.getNumSamples())
                out.setSize (channels, juce::jmax (produced + got, out.getNumSamples() * 2), true, true);
            for (int c = 0; c < channels; ++c)
                dest[(size_t) c] = out.getWritePointer (c) + produced;
            produced += (int) stretcher.retrieve (dest.data(), (size_t) got);
        }
    };
    for (int at = 0; at < frames;)
    {
        const int piece = std::min (4096, frames - at);
        for (int c = 0; c < channels; ++c)
            in[(size_t) c] = source.getReadPointer (c) + at;
        at += piece;
        stretcher.process (in.data(), (size_t) piece, at >= frames);
        collect();
    }
    collect();
    if (produced <= 0)
    {
        error = "stretch: produced no samples";
        return false;
    }
    out.setSize (channels, produced, true, false);
    return true;
}

} // namespace StretchEngine
