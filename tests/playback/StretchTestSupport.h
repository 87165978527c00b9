#pragma once
// Generated clip audio, clip views over it, and a block loop that renders a clip as the audio thread would.

#include "playback/RtGraph.h"
#include "playback/StretchEngine.h"
#include "support/FrequencyProbe.h"

#include <JuceHeader.h>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace stretchtest
{

// A stereo buffer of `frames` frames whose sample at a frame is value(frame) on both channels.
inline std::shared_ptr<juce::AudioBuffer<float>> makeAudio (int frames, const std::function<float (int)>& value, int channels = 2)
{
    auto b = std::make_shared<juce::AudioBuffer<float>> (channels, frames);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < frames; ++i)
            b->setSample (c, i, value (i));
    return b;
}

// Two tones: `first` Hz up to `switchSeconds`, `second` Hz after, amplitude 0.5, phase-continuous.
inline std::shared_ptr<juce::AudioBuffer<float>> twoTones (double rate, double seconds, double first, double second,
                                                           double switchSeconds)
{
    const int frames = (int) std::lround (rate * seconds);
    double phase = 0.0;
    std::vector<float> v ((size_t) frames);
    for (int i = 0; i < frames; ++i)
    {
        v[(size_t) i] = (float) (0.5 * std::sin (phase));
        phase += 2.0 * M_PI * (i < switchSeconds * rate ? first : second) / rate;
    }
    return makeAudio (frames, [&v] (int i) { return v[(size_t) i]; });
}

// A clip view reading `audio` (at `rate`) from memory, in the given mode, at arrangement beat 0.
inline RtClipView clipOver (const juce::AudioBuffer<float>& audio, double rate, StretchEngine::Mode mode,
                            double lengthBeats, const char* id = "clip")
{
    RtClipView v;
    std::strncpy (v.id, id, sizeof (v.id) - 1);
    v.bakedL = audio.getReadPointer (0);
    v.bakedR = audio.getReadPointer (audio.getNumChannels() > 1 ? 1 : 0);
    v.bakedLength = audio.getNumSamples();
    v.fileRate = rate;
    v.lengthBeats = lengthBeats;
    v.stretchMode = mode;
    v.usesVoice = true;
    return v;
}

// Warp markers that lay `seconds` of audio over `beats` beats.
inline void warpOver (RtClipView& v, double beats, double seconds)
{
    v.warped = true;
    v.markerCount = 2;
    v.markers[0] = { 0.0, 0.0 };
    v.markers[1] = { beats, seconds };
}

// Renders `beats` beats of the arrangement from `fromBeat` in blocks of `block`, through the bank's voice path,
// into one long stereo buffer.
struct Render
{
    double rate = 48000.0;
    double tempo = 120.0;
    int block = 512;

    std::vector<double> left, right;

    void run (StretchEngine::VoiceBank& bank, const RtClipView& clip, double fromBeat, double beats,
              std::atomic<unsigned long long>* misses = nullptr)
    {
        const double spb = rate * 60.0 / tempo;
        const auto total = (int) std::lround (beats * spb);
        juce::AudioBuffer<float> out (2, block);
        for (int done = 0; done < total; done += block)
        {
            const int n = std::min (block, total - done);
            out.clear();
            const double beat = fromBeat + done / spb;
            const double clipEnd = clip.startBeat + clip.lengthBeats;
            const int s0 = std::clamp ((int) std::floor ((std::max (beat, clip.startBeat) - beat) * spb + 1e-9), 0, n);
            const int s1 = std::clamp ((int) std::ceil ((std::min (beat + n / spb, clipEnd) - beat) * spb - 1e-9), s0, n);
            if (s1 > s0)
                bank.renderClip (clip, 0, beat, tempo, rate, s0, s1, out, misses);
            for (int i = 0; i < n; ++i)
            {
                left.push_back (out.getSample (0, i));
                right.push_back (out.getSample (1, i));
            }
        }
    }

    std::vector<double> slice (double fromSeconds, double toSeconds) const
    {
        const auto a = (size_t) std::clamp<double> (fromSeconds * rate, 0.0, (double) left.size());
        const auto b = (size_t) std::clamp<double> (toSeconds * rate, (double) a, (double) left.size());
        return { left.begin() + (long) a, left.begin() + (long) b };
    }

    double rms (double fromSeconds, double toSeconds) const
    {
        const auto s = slice (fromSeconds, toSeconds);
        double sum = 0.0;
        for (double x : s)
            sum += x * x;
        return s.empty() ? 0.0 : std::sqrt (sum / (double) s.size());
    }

    // The frequency that dominates a stretch of the output, searched within a semitone and a half of a guess.
    double frequency (double fromSeconds, double toSeconds, double guess) const
    {
        return builtintest::peakNear (slice (fromSeconds, toSeconds), guess, rate, 150.0);
    }

    // Where the output turns from tone a to tone b: the first 10 ms window in which b carries more energy than a.
    double switchSeconds (double a, double b) const
    {
        const int w = (int) (rate * 0.01);
        for (size_t at = 0; at + (size_t) w <= left.size(); at += (size_t) w / 2)
        {
            const std::vector<double> s (left.begin() + (long) at, left.begin() + (long) at + w);
            const double ma = builtintest::magnitudeAt (s, a, rate), mb = builtintest::magnitudeAt (s, b, rate);
            if (ma + mb > 10.0 && mb > ma) // a tone of amplitude 0.5 gives about 60 here
                return ((double) at + w / 2.0) / rate;
        }
        return -1.0;
    }
};

} // namespace stretchtest
