#pragma once
// The frame every sidechain dynamics device shares: bus routing, the detector filter, side
// listen and the look-ahead delay, around a gain computer of the device's own. process runs on
// the audio thread; the parameter declarations, prepare and release on the message thread.

#include "builtin/common/BuiltinLookaheadRing.h"
#include "builtin/common/BuiltinSidechain.h"

#include <algorithm>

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
        return frame (processor, buffer, sampleRate, [&] (const BuiltinSidechainRouting& route, int delay, bool stereo,
                                                          BuiltinSidechain::Detector& detector) {
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                float l, r, dl, dr;
                sampleIn (route, detector, i, delay, l, r, dl, dr);
                computer (l, r, dl, dr, stereo);
                route.mainL[i] = l;
                if (stereo)
                    route.mainR[i] = r;
            }
        });
    }

    /** Samples per run of processRuns. */
    static constexpr int runLength = 64;

    /** process() for gain computers that take a run of samples at once, so that the arithmetic of
        one sample's gain need not wait for the last one's: per sample the detector pair is
        filtered and the main pair passes the look-ahead ring as in process(); then, for each run
        of up to runLength samples, `computer (levels, l, r, n)` gets the n detector levels and
        the n main pairs and applies its gains to the pairs in place (r is a copy of l when the
        main signal is mono, and is not written back). Side listen as in process(). */
    template <typename RunComputer>
    bool processRuns (juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer, double sampleRate,
                      RunComputer&& computer) noexcept
    {
        return frame (processor, buffer, sampleRate, [&] (const BuiltinSidechainRouting& route, int delay, bool stereo,
                                                          BuiltinSidechain::Detector& detector) {
            const int numSamples = buffer.getNumSamples();
            for (int start = 0; start < numSamples; start += runLength)
            {
                const int count = std::min (runLength, numSamples - start);
                float levels[runLength], l[runLength], r[runLength];
                for (int k = 0; k < count; ++k)
                {
                    float dl, dr;
                    sampleIn (route, detector, start + k, delay, l[k], r[k], dl, dr);
                    levels[k] = detectorLevel (dl, dr);
                }
                computer (static_cast<const float*> (levels), l, r, count);
                for (int k = 0; k < count; ++k)
                {
                    route.mainL[start + k] = l[k];
                    if (stereo)
                        route.mainR[start + k] = r[k];
                }
            }
        });
    }

    /** The "sidechainOn" parameter as it stands now. */
    bool sidechainSwitchedOn() const noexcept { return sidechain.sidechainSwitchedOn(); }

private:
    BuiltinSidechain sidechain;
    juce::AudioParameterChoice* lookahead = nullptr;

    /** What every form shares: the routing, the block's detector set-up, side listen (the filtered
        detector pair written over the main signal, nothing else done) and the detector filters'
        recovery. Otherwise `body (route, delay, stereo, detector)` runs the block, with the
        detector filters in a copy of the block's own. */
    template <typename Body>
    bool frame (juce::AudioProcessor& processor, juce::AudioBuffer<float>& buffer, double sampleRate, Body&& body) noexcept
    {
        const auto route = sidechain.route (processor, buffer);
        if (route.mainL == nullptr)
            return false;

        const int delay = lookaheadSamples (sampleRate);
        sidechain.beginBlock (sampleRate);
        const bool stereo = route.mainR != nullptr;
        auto detector = sidechain.blockDetector();
        if (sidechain.listening())
        {
            for (int i = 0; i < buffer.getNumSamples(); ++i)
            {
                float dl = route.detectL[i], dr = route.detectR[i];
                detector.filter (dl, dr);
                route.mainL[i] = dl;
                if (stereo)
                    route.mainR[i] = dr;
            }
        }
        else
        {
            body (route, delay, stereo, detector);
        }
        sidechain.keep (detector);
        sidechain.recover();
        buffer.setNotClear();
        return true;
    }

    /** Sample i of the block: the main pair (r = l for a mono main signal) through the look-ahead
        ring, and the detector pair through the detector filters. */
    inline void sampleIn (const BuiltinSidechainRouting& route, BuiltinSidechain::Detector& detector, int i, int delay, float& l,
                          float& r, float& dl, float& dr) noexcept
    {
        l = route.mainL[i];
        r = route.mainR != nullptr ? route.mainR[i] : l;
        dl = route.detectL[i];
        dr = route.detectR[i];
        detector.filter (dl, dr);
        ring.process (l, r, delay);
    }

    BuiltinLookaheadRing ring;
};
