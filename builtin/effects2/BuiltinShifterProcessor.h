#pragma once
// Shifter: pitch shifting over a short window of the input's history, modulation by a cosine, or
// quadrature ring modulation, then a blend with a delayed copy of the input. processBlock runs on
// the audio thread; everything else on the message thread.

#include "builtin/common/BuiltinPhasor.h"
#include "dsp/DelayLine.h"
#include "hosting/BuiltinFxBase.h"
#include "hosting/BuiltinLatencyReport.h"

class BuiltinShifterProcessor : public BuiltinFxBase, public BuiltinLatencyReport
{
public:
    BuiltinShifterProcessor();

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Clears the histories, the pitch reads and both phases as prepareToPlay does, without
        allocating; not during processBlock. */
    void reset() override;
    /** Empties the histories; blocks pass unchanged until the next prepareToPlay. */
    void releaseResources() override;
    /** Audio thread: allocates nothing, takes no lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;

    /** "Pitch" mode reads the history half a window back (a ratio of 1 holds the read there; a
        shift sweeps it through the window around that point): that nominal delay, rounded. "Freq"
        and "Ring" act on the current sample: 0, as before a prepare and after a release. Any
        thread, no locks. */
    int latencyForSettings() const noexcept override;

    /** Samples each history holds at a rate: int(0.15·rate) + 16. */
    static int historyLength (double rate) noexcept { return (int) (0.15 * rate) + 16; }

private:
    /** The window of "Pitch" mode in samples at a rate: 30 ms at `window` 0 to 50 ms at 1. */
    float pitchWindow (double rate) const noexcept;

    /** "Pitch" mode of one channel: a read of the history that moves at the ratio and, when it
        runs out of its window, is replaced by a read about one window further on, faded in
        while the old one fades out. Each jump is chosen within the last part of the window so
        that the waveform before the new read matches the one before the old: a steady tone keeps
        its phase across the splice and comes out at the shifted pitch itself, not split into
        lines a splice rate apart around it. */
    class PitchRead
    {
    public:
        /** Lengths in samples for one block: the window, the fade, the shortest jump searched
            and the stretch of history compared. */
        struct Geometry
        {
            float window, fade;
            int shortestJump, compared;
        };

        /** The geometry of a window of `window` samples at a ratio, within a history of
            `historySize` samples. */
        static Geometry geometry (float window, float ratio, double sampleRate, int historySize) noexcept;

        /** This frame's value, read before the frame's input is written, the read moving at
            `speed` times the input; `scratch` holds as many samples as the history for the
            search at a splice. Audio thread: allocates nothing. */
        float next (const DelayLine& history, float speed, const Geometry& g, float* scratch) noexcept;

        void reset() noexcept
        {
            delay = -1.0f;
            fade = 1.0f;
        }

        /** Where the read starts, and where a ratio of 1 holds it: half the window back. */
        static float startDelay (const Geometry& g) noexcept { return 1.0f + 0.5f * g.window; }

    private:
        /** Starts the fade from the read playing to one a jump away (+1 later in the history). */
        void splice (const DelayLine& history, int direction, const Geometry& g, float* scratch) noexcept;

        /** The jump, in whole samples, from the read at `from` (later in the history when
            `direction` is +1, earlier when −1) whose preceding stretch correlates best with the
            one before `from`. */
        int bestJump (const DelayLine& history, float from, int direction, const Geometry& g, float* scratch) const noexcept;

        float delay = -1.0f; // the read playing or fading in; below 0 until the first frame
        float fadingDelay = 0.0f;
        float fade = 1.0f;   // 0 at a splice, 1 once the new read plays alone
    };

    juce::AudioParameterChoice* mode;
    juce::AudioParameterFloat *coarse, *fine, *wide, *window;
    juce::AudioParameterBool* delayOn;
    juce::AudioParameterFloat *delayTime, *delayFeedback, *lfoRate, *lfoAmount, *drive, *mix;
    DelayLine historyL, historyR;
    PitchRead pitchRead[2];
    std::vector<float> spliceScratch; // sized at prepare, for either channel's splice search
    BuiltinPhasor lfoPhase;
    float oscPhase = 0.0f;
};
