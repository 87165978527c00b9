// Audio thread (or an offline render thread): the direct clip path, which reads plain and baked clips sample by sample.
#include "playback/ClipRendering.h"

#include "playback/SampleStore.h"
#include "playback/WarpMap.h"

#include <cmath>
#include <cstring>

namespace ClipRendering
{

namespace
{
constexpr int maxPitchSemitones = 48;

bool useMarkers (const RtClipView& clip) noexcept { return ! clip.baked && clip.warped && clip.markerCount >= 2; }

// A baked clip's audio already carries its transposition: it plays at ratio 1.
double transposition (const RtClipView& clip) noexcept
{
    return clip.baked ? 1.0 : StretchEngine::pitchRatio (clip.pitchCoarse, clip.pitchFine);
}

// The gain of a stretch of samples: the clip's gain alone, or times its fades, each a linear ramp over the stretch
// (both in the rare clip whose fades overlap). In beats of the unlooped clip time.
struct GainRamp
{
    float clipGain = 1.0f;
    bool ramps = false;
    double inFrom = 1.0, inStep = 0.0;     // fade-in factor at the first sample, and its change a sample
    double outFrom = 1.0, outStep = 0.0;   // fade-out factor likewise

    float at (int j) const noexcept
    {
        if (! ramps)
            return clipGain;
        const double in = std::fmin (inFrom + j * inStep, 1.0);
        const double out = std::fmin (outFrom + j * outStep, 1.0);
        return (float) (in * out) * clipGain;
    }
};

// Adds one frame at sample k: left and right apart, or summed into the one channel of a mono buffer. Replacing, the
// frame is added to 0 instead of to what the buffer holds: the value a cleared buffer would get (-0 becomes 0).
template <bool summed, bool replace>
void addFrame (float* left, float* right, int k, float l, float r, float g) noexcept
{
    if constexpr (summed)
    {
        left[k] = (replace ? 0.0f : left[k]) + (l + r) * g;
    }
    else
    {
        left[k] = (replace ? 0.0f : left[k]) + l * g;
        right[k] = (replace ? 0.0f : right[k]) + r * g;
    }
}

// What a cleared buffer holds at sample k once nothing is added there.
template <bool replace>
void skipFrame (float* left, float* right, int k) noexcept
{
    if constexpr (replace)
        left[k] = right[k] = 0.0f;
}

// How far past a frame a read position may lie and still read that frame as it is: more than the beat arithmetic
// leaves of rounding (the transport's beat is a running sum, a nanoframe off after a few seconds), while reading the
// frame itself moves the value by only a millionth of the step to the next frame.
constexpr double onFrameTolerance = 1.0e-6;

// Adds the clip's frames at pos, pos + step, ... for samples k .. end - 1 while they lie in `run`, with the gain of
// the stretch that began at sample `from`; returns the first sample not added (pos has moved past every sample added).
template <bool summed, bool replace>
int addRun (const SampleStore::ResidentRun& run, double& pos, double step, int k, int end, int from, const GainRamp& gain,
            float* left, float* right) noexcept
{
    const double first = (double) run.first;
    if (step == 1.0 && ! gain.ramps)
    {
        // The clip plays its frames one after another at one fraction between them (its audio at the engine's rate,
        // untransposed): a loop over consecutive frames that the compiler vectorises.
        if (! (pos >= first))
            return k;
        const auto i = (int64_t) pos;
        if (i > run.last)
            return k;
        const int n = (int) std::min<int64_t> (end - k, run.last - i + 1);
        const float t = (float) (pos - (double) i);
        const float g = gain.clipGain;
        const float* __restrict l = run.left + (i - run.base);
        const float* __restrict r = run.right + (i - run.base);
        float* __restrict outLeft = left + k;
        float* __restrict outRight = right + k;
        // On the frames themselves (a clip that starts on a frame of its audio, which the beat arithmetic reaches
        // within rounding): each frame is added as it is, without the interpolation. A fraction that rounds to 1
        // gives the next frame exactly.
        const double fraction = pos - (double) i;
        const int onFrame = t == 1.0f ? 1 : fraction <= onFrameTolerance ? 0 : -1;
        if (onFrame >= 0)
        {
            for (int j = 0; j < n; ++j)
                addFrame<summed, replace> (outLeft, outRight, j, l[j + onFrame], r[j + onFrame], g);
            pos += (double) n;
            return k + n;
        }
        for (int j = 0; j < n; ++j)
            addFrame<summed, replace> (outLeft, outRight, j, SampleStore::interpolate (l, j, t), SampleStore::interpolate (r, j, t), g);
        pos += (double) n;
        return k + n;
    }
    for (; k < end; ++k, pos += step)
    {
        if (! (pos >= first))
            break;
        const auto i = (int64_t) pos;
        if (i > run.last)
            break;
        const float t = (float) (pos - (double) i);
        const auto local = (int) (i - run.base);
        addFrame<summed, replace> (left, right, k, SampleStore::interpolate (run.left, local, t), SampleStore::interpolate (run.right, local, t),
                          gain.at (k - from));
    }
    return k;
}

// Samples k .. end - 1 read at pos, pos + step, ...: every run of frames in memory straight from it, and a frame that is
// not (outside the audio or missing) through the reader, which skips it and counts the miss.
template <bool replace>
void addPiece (WarpMap::ClipReader& reader, double& pos, double step, int k, int end, const GainRamp& gain, float* left,
               float* right) noexcept
{
    const int from = k;
    while (k < end)
    {
        SampleStore::ResidentRun run;
        if (reader.locate (pos, run) == SampleStore::Found::frame)
        {
            const int next = left == right ? addRun<true, replace> (run, pos, step, k, end, from, gain, left, right)
                                           : addRun<false, replace> (run, pos, step, k, end, from, gain, left, right);
            if (next > k)
            {
                reader.noteFrame ((int64_t) (pos - step));
                k = next;
                continue;
            }
        }
        float l = 0.0f, r = 0.0f;
        if (reader.read (pos, l, r))
        {
            if (left == right)
                addFrame<true, replace> (left, right, k, l, r, gain.at (k - from));
            else
                addFrame<false, replace> (left, right, k, l, r, gain.at (k - from));
        }
        else
        {
            skipFrame<replace> (left, right, k);
        }
        pos += step;
        ++k;
    }
}

// The direct path: a block segment at a time, each with one warp mapping (the read position moves by a fixed step
// until the clip's loop end or the next warp marker), its reads straight from the frames in memory and its fades as
// gain ramps. Replacing, every sample first .. end - 1 is written as a cleared buffer would hold it.
void renderDirect (const RtGraph& graph, const RtClipView& clip, const Span& span, int first, int end, double bpm,
                   double engineRate, juce::AudioBuffer<float>& out, bool replace) noexcept
{
    if (end <= first)
        return;
    const double rate = engineRate > 0.0 ? engineRate : 48000.0;
    const double bps = juce::jmax (bpm, 1.0) / 60.0;
    const double samplesPerBeat = rate / bps;
    const double ratio = transposition (clip);
    const bool transposed = std::abs (ratio - 1.0) > 1.0e-9;
    const bool markers = useMarkers (clip);
    // Transposition is anchored at the clip start: the only use of that frame.
    const double pivot = transposed ? clipBeatToFrame (clip, 0.0, bpm) : 0.0;

    float* left = out.getWritePointer (0);
    float* right = out.getWritePointer (juce::jmin (out.getNumChannels(), 2) - 1);

    // The clip-relative beat of sample k.
    const auto clipBeatAt = [&] (int k) noexcept { return span.beat + (k - span.firstSample) / samplesPerBeat - clip.startBeat; };
    const double clipEnd = clip.startBeat + clip.lengthBeats;
    const double fadeOutFrom = clip.lengthBeats - clip.fadeOutBeats;
    // Samples from one whose clip beat is b until the first at or after b + beats; a sample within rounding of that
    // edge counts as after it, which only makes a stretch end a sample early.
    const auto samplesUntil = [&] (double beats) noexcept { return (int) juce::jmin (std::ceil (beats * samplesPerBeat - 1.0e-6), 1.0e9); };

    const bool linear = ! clip.loopOn && ! markers;
    double position = 0.0, step = ratio * WarpMap::rateOf (clip) / rate;
    int mappedUntil = first;
    WarpMap::ClipReader reader (clip, graph.sampleMissCounter);

    for (int k = first; k < end;)
    {
        const double b = clipBeatAt (k);
        if (k >= mappedUntil)
        {
            if (linear)
            {
                // Without loop and markers the position only advances, by the same step for the whole span.
                const double m = clipBeatToFrame (clip, b, bpm);
                position = transposed ? pivot + (m - pivot) * ratio : m;
                mappedUntil = end;
            }
            else
            {
                const auto piece = WarpMap::linearPieceAt (clip, b, bps);
                position = transposed ? pivot + (piece.frame - pivot) * ratio : piece.frame;
                step = piece.framesPerBeat * (transposed ? ratio : 1.0) / samplesPerBeat;
                int length = juce::jlimit (1, end - k, samplesUntil (piece.beats));
                // A sample that rounding puts on the far side of the bend is left to the next piece, which maps it
                // afresh: the last sample of the piece must read where the mapping itself says.
                while (length > 1
                       && std::abs (directReadPosition (clip, clipBeatAt (k + length - 1), bpm) - (position + (length - 1) * step))
                              > 1.0e-3 + 1.0e-12 * std::abs (position))
                    length = (length + 1) / 2;
                mappedUntil = k + length;
            }
        }

        // The fades' stretch: wholly inside or outside each of them.
        int pieceEnd = mappedUntil;
        GainRamp gain;
        gain.clipGain = clip.gain;
        if (clip.fadeInBeats > 0.0)
        {
            if (b < clip.fadeInBeats)
            {
                gain.ramps = true;
                gain.inFrom = b / clip.fadeInBeats;
                gain.inStep = 1.0 / (samplesPerBeat * clip.fadeInBeats);
                pieceEnd = juce::jmin (pieceEnd, k + juce::jmax (1, samplesUntil (clip.fadeInBeats - b)));
            }
        }
        if (clip.fadeOutBeats > 0.0)
        {
            if (b > fadeOutFrom)
            {
                gain.ramps = true;
                gain.outFrom = (clipEnd - (b + clip.startBeat)) / clip.fadeOutBeats;
                gain.outStep = -1.0 / (samplesPerBeat * clip.fadeOutBeats);
            }
            else
            {
                pieceEnd = juce::jmin (pieceEnd, k + juce::jmax (1, samplesUntil (fadeOutFrom - b)));
            }
        }

        if (replace)
            addPiece<true> (reader, position, step, k, pieceEnd, gain, left, right);
        else
            addPiece<false> (reader, position, step, k, pieceEnd, gain, left, right);
        k = pieceEnd;
    }
}
} // namespace

double clipBeatToFrame (const RtClipView& clip, double clipBeat, double bpm) noexcept
{
    return WarpMap::frameOfLocalBeat (clip, clipBeat, juce::jmax (bpm, 1.0) / 60.0);
}

double directReadPosition (const RtClipView& clip, double clipBeat, double bpm) noexcept
{
    const double m = clipBeatToFrame (clip, WarpMap::foldIntoLoop (clip, clipBeat), bpm);
    const double ratio = transposition (clip);
    if (std::abs (ratio - 1.0) <= 1.0e-9)
        return m;
    const double pivot = clipBeatToFrame (clip, 0.0, bpm);
    return pivot + (m - pivot) * ratio;
}

bool renderTrackClips (const RtGraph& graph, const RtTrackView& track, const Span& span, double bpm, double engineRate,
                       juce::AudioBuffer<float>& out, const Overrides& overrides, StretchEngine::VoiceBank* voices, Into into) noexcept
{
    const int n = span.numSamples;
    if (n < 1 || out.getNumChannels() < 1 || out.getNumSamples() < span.firstSample + n)
        return false;
    // Replacing: the first clip rendered writes its samples and clears the rest of the span; the others add.
    bool cleared = into == Into::add;
    const auto clear = [&] (int from, int to) noexcept
    {
        for (int ch = 0; ch < juce::jmin (out.getNumChannels(), 2); ++ch)
            if (to > from)
                juce::FloatVectorOperations::clear (out.getWritePointer (ch, span.firstSample + from), to - from);
    };
    const auto clearAll = [&]() noexcept
    {
        if (! cleared)
            clear (0, n);
        cleared = true;
    };
    if (track.clipCount < 1)
    {
        clearAll();
        return false;
    }
    const double rate = engineRate > 0.0 ? engineRate : 48000.0;
    const double samplesPerBeat = rate / (juce::jmax (bpm, 1.0) / 60.0);
    const double blockEnd = span.beat + n / samplesPerBeat;
    const int clipTotal = (int) graph.clips.size();
    auto overlaps = [&] (const RtClipView& c) noexcept { return c.startBeat < blockEnd && span.beat < c.startBeat + c.lengthBeats; };

    bool active = false;
    for (int i = track.firstClip; i < track.firstClip + track.clipCount; ++i)
        if (i >= 0 && i < clipTotal && overlaps (graph.clips[(size_t) i]))
            active = true;
    if (! active)
    {
        clearAll();
        return false;
    }

    const auto renderClip = [&] (const RtClipView& clip, int i) noexcept
    {
        if (! overlaps (clip))
            return;
        const int first = juce::jlimit (0, n, (int) std::floor ((juce::jmax (clip.startBeat, span.beat) - span.beat) * samplesPerBeat + 1.0e-9));
        const int end = juce::jlimit (first, n, (int) std::ceil ((juce::jmin (clip.startBeat + clip.lengthBeats, blockEnd) - span.beat) * samplesPerBeat - 1.0e-9));
        const bool replace = ! cleared && ! clip.usesVoice;
        if (! cleared)
        {
            clear (0, first);
            clear (end, n);
            if (clip.usesVoice)
                clear (first, end);
            cleared = true;
        }
        if (clip.usesVoice)
        {
            const double beatOfSampleZero = span.beat - span.firstSample / samplesPerBeat;
            voices->renderClip (clip, (int32_t) i, beatOfSampleZero, bpm, rate, span.firstSample + first, span.firstSample + end, out,
                                graph.sampleMissCounter, { span.continuesFrom, span.beat });
        }
        else
        {
            renderDirect (graph, clip, span, span.firstSample + first, span.firstSample + end, bpm, rate, out, replace);
        }
    };

    for (int i = track.firstClip; i < track.firstClip + track.clipCount; ++i)
    {
        if (i < 0 || i >= clipTotal)
            continue;
        const auto& source = graph.clips[(size_t) i];
        // Fewer than two frames of audio give the direct path nothing to interpolate between.
        if (source.asset == nullptr || (! source.usesVoice && source.bakedLength < 2) || (source.usesVoice && voices == nullptr))
            continue;

        // The view itself, or a copy that an automation override changes for this block (a view is large: only
        // an override pays for the copy).
        const ClipOverride* override = nullptr;
        if (source.id[0] != 0)
            for (int o = 0; o < overrides.count && override == nullptr; ++o)
                if (std::strncmp (overrides.items[o].clipId, source.id, sizeof (source.id)) == 0)
                    override = &overrides.items[o];
        if (override == nullptr)
        {
            renderClip (source, i);
            continue;
        }
        RtClipView copy (source);
        if ((override->flags & ClipOverride::gainFlag) != 0)
            copy.gain *= override->gainScale;
        if ((override->flags & ClipOverride::pitchFlag) != 0)
            copy.pitchCoarse = juce::jlimit ((float) -maxPitchSemitones, (float) maxPitchSemitones, copy.pitchCoarse + override->pitchShift);
        if ((override->flags & ClipOverride::offsetFlag) != 0 && copy.stretchMode == StretchEngine::Mode::beats)
            copy.offsetBeats += override->offsetShiftBeats;
        renderClip (copy, i);
    }
    clearAll();
    return true;
}

} // namespace ClipRendering
