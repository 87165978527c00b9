#pragma once
// The frame every sidechain dynamics device shares: bus routing, the detector filter, side
// listen and the look-ahead delay, around a gain computer of the device's own. process runs on
// the audio thread; the parameter declarations, prepare and release on the message thread.

#include "builtin/common/BuiltinLookaheadRing.h"
#include "builtin/common/BuiltinSidechain.h"

class BuiltinSidechainDynamics
{
public:
    /** Declares the "lookahead" choice: "0 ms", "1 ms" or "10 ms", default 0 ms. */
    void addLookahead (juce::AudioProcessor& processor)
    {
        lookahead = BuiltinParams::addChoice (processor, "lookahead", "Lookahead", { "0 ms", "1 ms", "10 ms" }, 0);
    }

    /** Declares the six sidechain parameters (see BuiltinSidechain::addParameters). */
    void addSidechainParameters (juce::AudioProcessor& processor) { sidechain.addParameters (processor); }

    /** Sizes the look-ahead ring for 10 ms at the rate (a device that declares no look-ahead
        gets none) and clears every state; message thread. */
    void prepare (double sampleRate)
    {
        sidechain.reset();
        ring.prepare (lookahead != nullptr ? (int) std::ceil (0.01 * sampleRate) + 4 : 0);
    }

    /** Empties the ring (the devices then pass undelayed); message thread. */
    void release() { ring.release(); }

    /** Clears the detector filters and the ring without allocating. */
    void reset() noexcept
    {
        sidechain.reset();
        ring.clear();
    }

    /** Look-ahead delay in samples for the current choice: 0, ⌊0.001·sr⌋ or ⌊0.01·sr⌋; 0 for a
        device without the choice. */
    int lookaheadSamples (double sampleRate) const noexcept
    {
        if (lookahead == nullptr)
            return 0;
        const int la = BuiltinParams::index (lookahead);
        return la == 1 ? (int) (0.001 * sampleRate) : (la == 2 ? (int) (0.01 * sampleRate) : 0);
    }

    /** Runs one block. Per sample the detector pair is filtered; with side listen on it replaces
        the main signal and nothing else happens; otherwise the main pair passes the look-ahead
        ring and `computer (l, r, level)` applies the device's gain to it in place, given the
        detector level (BuiltinOnePole.h's detectorLevel). A mono main signal gives r = l and
        writes only the left channel. The detector filters recover at the end of the block.
        Returns false, leaving the buffer untouched, when the main signal has no channel.
        No allocation, no locks. */
    template <typename GainComputer>
    bool process (juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer, double sampleRate,
                  GainComputer&& computer) noexcept
    {
        return processPairs (processor, buffer, sampleRate, [&computer] (float& l, float& r, float dl, float dr, bool) {
            computer (l, r, detectorLevel (dl, dr));
        });
    }

    /** process() for gain computers that treat each channel with its own detector sample:
        `computer (l, r, dl, dr, stereo)` gets the filtered detector pair itself, and whether
        the main signal has a right channel (when it has none, r is a copy of l and is not
        written back). */
    template <typename PairComputer>
    bool processPairs (juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer, double sampleRate,
                       PairComputer&& computer) noexcept
    {
        const auto route = sidechain.route (processor, buffer);
        if (route.mainL == nullptr)
            return false;

        const int delay = lookaheadSamples (sampleRate);
        sidechain.beginBlock (sampleRate);
        const bool listen = sidechain.listening();
        float* left = route.mainL;
        float* right = route.mainR;
        const bool stereo = right != nullptr;

        for (int i = 0; i < buffer.getNumSamples(); ++i)
        {
            float l = left[i];
            float r = stereo ? right[i] : l;
            float dl = route.detectL[i], dr = route.detectR[i];
            sidechain.filter (dl, dr);

            if (listen)
            {
                left[i] = dl;
                if (stereo)
                    right[i] = dr;
                continue;
            }

            ring.process (l, r, delay);
            computer (l, r, dl, dr, stereo);
            left[i] = l;
            if (stereo)
                right[i] = r;
        }
        sidechain.recover();
        buffer.setNotClear();
        return true;
    }

    BuiltinSidechain sidechain;
    juce::AudioParameterChoice* lookahead = nullptr;

private:
    BuiltinLookaheadRing ring;
};
