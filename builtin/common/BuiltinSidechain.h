#pragma once
// The sidechain parameter set, bus routing and detector chain of the built-in dynamics devices.
// addParameters runs at construction (message thread); the rest runs on the audio thread.

#include "builtin/common/BuiltinFxBiquad.h"
#include "builtin/common/BuiltinOnePole.h"
#include "builtin/common/BuiltinParams.h"

/** Where a sidechain device reads its main signal and its detector from, for one block. */
struct BuiltinSidechainRouting
{
    float* mainL = nullptr;        // null when the main signal has no channel
    float* mainR = nullptr;        // null when the main signal is mono
    const float* detectL = nullptr;
    const float* detectR = nullptr;
};

class BuiltinSidechain
{
public:
    /** Declares sidechainOn, sideListen, scHpf, scEqOn, scEqFreq and scEqGain, in that order. */
    void addParameters (juce::AudioProcessor& processor);

    /** Clears the detector filter states; no allocation, no locks. */
    void reset() noexcept;

    /** Per-block recovery: clears detector filter states that became non-finite; returns
        whether any did. No allocation, no locks. */
    bool recover() noexcept;

    /** Chooses main and detector channels; no allocation, no locks. */
    BuiltinSidechainRouting route (juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer) const noexcept;

    /** Reads the parameters and sets the detector filters for a block; no allocation, no locks. */
    void beginBlock (double sampleRate) noexcept;

    /** The detector filters: their states and their set-up for the block. */
    struct Detector
    {
        BuiltinOnePole hpfL, hpfR;
        BuiltinFxBiquad eqL, eqR;
        float hpfCoeff = 0.0f;
        bool eqOn = false;

        /** High-passes and (when on) equalises one detector pair; a sample that is not finite
            is read as silence, so that it cannot hold the filters' states, and with them the
            level every follower reads, for the rest of the block. No allocation, no locks. */
        inline void filter (float& l, float& r) noexcept
        {
            l = hpfL.highPass (BuiltinFxMath::finiteOr0 (l), hpfCoeff);
            r = hpfR.highPass (BuiltinFxMath::finiteOr0 (r), hpfCoeff);
            if (eqOn)
            {
                l = eqL.process (l);
                r = eqR.process (r);
            }
        }
    };

    /** High-passes and (when on) equalises one detector pair; no allocation, no locks. */
    inline void filter (float& l, float& r) noexcept { detector.filter (l, r); }

    /** The detector as it stands after beginBlock, for a block to run in a copy of its own: a
        local copy stays in registers while the block's samples are written (the compiler cannot
        tell those writes from the members'). keep() stores the copy back. */
    Detector blockDetector() const noexcept { return detector; }
    void keep (const Detector& d) noexcept { detector = d; }

    bool listening() const noexcept { return listen; }
    bool sidechainSelected() const noexcept { return sidechainOnNow; }

    /** The "sidechainOn" parameter as it stands now (sidechainSelected is its value at beginBlock). */
    bool sidechainSwitchedOn() const noexcept { return BuiltinParams::on (sidechainOn); }

private:
    juce::AudioParameterBool* sidechainOn = nullptr;
    juce::AudioParameterBool* sideListen = nullptr;
    juce::AudioParameterFloat* scHpf = nullptr;
    juce::AudioParameterBool* scEqOn = nullptr;
    juce::AudioParameterFloat* scEqFreq = nullptr;
    juce::AudioParameterFloat* scEqGain = nullptr;

    Detector detector;
    bool listen = false, sidechainOnNow = false;
};
