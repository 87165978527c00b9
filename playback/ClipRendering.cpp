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

void renderDirect (const RtGraph& graph, const RtClipView& clip, const Span& span, int first, int end, double bpm,
                   double engineRate, juce::AudioBuffer<float>& out) noexcept
{
    if (end <= first)
        return;
    const double rate = engineRate > 0.0 ? engineRate : 48000.0;
    const double bps = juce::jmax (bpm, 1.0) / 60.0;
    const double samplesPerBeat = rate / bps;
    const double ratio = transposition (clip);
    const bool markers = useMarkers (clip);
    const double pivot = clipBeatToFrame (clip, 0.0, bpm);

    float* left = out.getWritePointer (0);
    float* right = out.getWritePointer (juce::jmin (out.getNumChannels(), 2) - 1);

    const bool linear = ! clip.loopOn && ! markers;
    const double step = ratio * WarpMap::rateOf (clip) / rate;
    double position = 0.0;
    WarpMap::ClipReader reader (clip, graph.sampleMissCounter);

    for (int k = first; k < end; ++k)
    {
        const double arrangementBeat = span.beat + (k - span.firstSample) / samplesPerBeat;
        const double b = arrangementBeat - clip.startBeat;
        if (linear)
        {
            if (k == first)
            {
                const double m = clipBeatToFrame (clip, b, bpm);
                position = std::abs (ratio - 1.0) <= 1.0e-9 ? m : pivot + (m - pivot) * ratio;
            }
            else
            {
                position += step;
            }
        }
        else
        {
            position = directReadPosition (clip, b, bpm);
        }

        float l = 0.0f, r = 0.0f;
        if (! reader.read (position, l, r))
            continue;

        const float gain = (float) WarpMap::fadeGain (clip, arrangementBeat) * clip.gain;
        if (left == right)
        {
            left[k] += (l + r) * gain;
        }
        else
        {
            left[k] += l * gain;
            right[k] += r * gain;
        }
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
                       juce::AudioBuffer<float>& out, const Overrides& overrides, StretchEngine::VoiceBank* voices) noexcept
{
    const int n = span.numSamples;
    if (n < 1 || track.clipCount < 1 || out.getNumChannels() < 1 || out.getNumSamples() < span.firstSample + n)
        return false;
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
        return false;

    for (int i = track.firstClip; i < track.firstClip + track.clipCount; ++i)
    {
        if (i < 0 || i >= clipTotal)
            continue;
        const auto& source = graph.clips[(size_t) i];
        // Fewer than two frames of audio give the direct path nothing to interpolate between.
        if (source.asset == nullptr || (! source.usesVoice && source.bakedLength < 2) || (source.usesVoice && voices == nullptr))
            continue;

        RtClipView clip = source;
        if (clip.id[0] != 0)
        {
            for (int o = 0; o < overrides.count; ++o)
            {
                const auto& ov = overrides.items[o];
                if (std::strncmp (ov.clipId, clip.id, sizeof (clip.id)) != 0)
                    continue;
                if ((ov.flags & ClipOverride::gainFlag) != 0)
                    clip.gain *= ov.gainScale;
                if ((ov.flags & ClipOverride::pitchFlag) != 0)
                    clip.pitchCoarse = juce::jlimit ((float) -maxPitchSemitones, (float) maxPitchSemitones, clip.pitchCoarse + ov.pitchShift);
                if ((ov.flags & ClipOverride::offsetFlag) != 0 && clip.stretchMode == StretchEngine::Mode::beats)
                    clip.offsetBeats += ov.offsetShiftBeats;
                break;
            }
        }
        if (! overlaps (clip))
            continue;

        const int first = juce::jlimit (0, n, (int) std::floor ((juce::jmax (clip.startBeat, span.beat) - span.beat) * samplesPerBeat + 1.0e-9));
        const int end = juce::jlimit (first, n, (int) std::ceil ((juce::jmin (clip.startBeat + clip.lengthBeats, blockEnd) - span.beat) * samplesPerBeat - 1.0e-9));
        if (clip.usesVoice)
        {
            const double beatOfSampleZero = span.beat - span.firstSample / samplesPerBeat;
            voices->renderClip (clip, (int32_t) i, beatOfSampleZero, bpm, rate, span.firstSample + first, span.firstSample + end, out,
                                graph.sampleMissCounter, { span.continuesFrom, span.beat });
        }
        else
        {
            renderDirect (graph, clip, span, span.firstSample + first, span.firstSample + end, bpm, rate, out);
        }
    }
    return true;
}

} // namespace ClipRendering
