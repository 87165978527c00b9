// Audio thread: processBlock, reset and takeShapedResponse; message thread: everything else.
#include "builtin/effects3/BuiltinHybridReverbProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "hosting/BuiltinState.h"
#include "platform/AudioFileOpening.h"
#include "platform/FlushToZero.h"

#include <cmath>
#include <utility>

using namespace BuiltinParams;
using BuiltinFxMath::twoPi;
using BuiltinFxMath::twoPiF;

namespace
{
// Builds a reverb from a partitioned pair of sources: a convolution with a shaped impulse response
// and a tank of six modulated feedback lines, which the routing chains, blends or uses alone.
// Input passes a predelay, then these sources, then filtering, quantising, stereo width and an
// equaliser before the dry/wet mix. The message thread shapes responses and leaves the newest in a
// locked slot, from which the audio thread passes it to the convolution. When a shape setting
// moves, the audio thread asks for a rebuild. prepareToPlay must size everything before blocks are
// processed.
enum Routing { serial = 0, parallel = 1, algorithmOnly = 2, convolutionOnly = 3 };
enum Algorithm { darkHall = 0, quartz = 1, shimmer = 2, tides = 3, prism = 4 };

// Line lengths in seconds before the size scaling: the shortest is 1488 samples and the longest
// 2928 at 48000 Hz.
constexpr float baseTimes[6] = { 0.031f, 0.037f, 0.043f, 0.047f, 0.053f, 0.061f };
// The alternating signs make neighbouring lines lengthen and shorten in opposition, by amounts
// that grow along the tank.
constexpr float modMultipliers[6] = { 1.0f, -2.0f, 3.0f, -4.0f, 5.0f, -6.0f };
// A fixed seed makes the built-in response identical each time it is made at the same rate.
constexpr juce::int64 syntheticSeed = 1219629329;

inline float coefficientAt (double frequency, double sr) noexcept
{
    // Coefficient of a one-pole low-pass, applied as state = c·state + (1 − c)·input. For 120 Hz
    // at 48000 Hz it is about 0.984, so lower frequencies give values closer to 1.
    return (float) std::exp (-twoPi * frequency / sr);
}
} // namespace

BuiltinHybridReverbProcessor::BuiltinHybridReverbProcessor()
    : BuiltinFxBase ("Hybrid Reverb"),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      decay (addFloat (*this, "decay", "Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f)),
      size (addFloat (*this, "size", "Size", 0.05f, 1.0f, 0.01f, 1.0f, 0.6f)),
      predelay (addFloat (*this, "predelay", "Predelay", 0.0f, 250.0f, 0.1f, 0.4f, 10.0f)),
      damping (addFloat (*this, "damping", "Damping", 0.0f, 1.0f, 0.01f, 1.0f, 0.4f)),
      blend (addFloat (*this, "algo", "Blend", 0.0f, 1.0f, 0.01f, 1.0f, 0.5f)),
      vintage (addFloat (*this, "vintage", "Vintage", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      routing (addChoice (*this, "routing", "Routing", { "Serial", "Parallel", "Algorithm", "Convolution" }, 0)),
      algorithm (addChoice (*this, "algorithm", "Algorithm", { "Dark Hall", "Quartz", "Shimmer", "Tides", "Prism" }, 0)),
      freeze (addBool (*this, "freeze", "Freeze", false)),
      stereo (addFloat (*this, "stereo", "Stereo", 0.0f, 2.0f, 0.01f, 1.0f, 1.0f)),
      send (addFloat (*this, "send", "Send", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      irAttack (addFloat (*this, "irAttack", "IR Attack", 0.0f, 1.0f, 0.01f, 1.0f, 0.0f)),
      irDecay (addFloat (*this, "irDecay", "IR Decay", 0.0f, 1.0f, 0.01f, 1.0f, 0.35f)),
      irSize (addFloat (*this, "irSize", "IR Size", 0.25f, 4.0f, 0.01f, 1.0f, 1.0f)),
      irPostOn (addBool (*this, "irPostOn", "IR Post EQ", false)),
      diffusion (addFloat (*this, "diffusion", "Diffusion", 0.0f, 1.0f, 0.01f, 1.0f, 0.55f)),
      modulation (addFloat (*this, "modulation", "Modulation", 0.0f, 1.0f, 0.01f, 1.0f, 0.1f)),
      bassMono (addBool (*this, "bassMono", "Bass Mono", false)),
      eqOn (addBool (*this, "eqOn", "EQ", false)),
      eqLoFreq (addFloat (*this, "eqLoFreq", "EQ Lo Freq", 20.0f, 500.0f, 1.0f, 0.4f, 80.0f)),
      eqLoGain (addFloat (*this, "eqLoGain", "EQ Lo Gain", -24.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      eqHiFreq (addFloat (*this, "eqHiFreq", "EQ Hi Freq", 1000.0f, 16000.0f, 1.0f, 0.4f, 8000.0f)),
      eqHiGain (addFloat (*this, "eqHiGain", "EQ Hi Gain", -24.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      eqPeakFreq (addFloat (*this, "eqPeakFreq", "EQ Peak Freq", 200.0f, 8000.0f, 1.0f, 0.4f, 1000.0f)),
      eqPeakGain (addFloat (*this, "eqPeakGain", "EQ Peak Gain", -24.0f, 12.0f, 0.1f, 1.0f, 0.0f)),
      eqPeakQ (addFloat (*this, "eqPeakQ", "EQ Peak Q", 0.2f, 8.0f, 0.01f, 0.4f, 1.0f))
{
    // A moved shape parameter asks from the audio thread; the rebuild runs here, on the message thread.
    publisher.addDelivery ([this] {
        bool wanted = false;
        // The rebuild stores the shape values it used, which is what stops processBlock from
        // asking again.
        if (rebuildRequest.take (wanted) && wanted)
            rebuildShapedIR();
    });
}

BuiltinHybridReverbProcessor::~BuiltinHybridReverbProcessor() = default;

// The order matters: the response is made and queued before the convolution is prepared, and the
// latency can be read only after that.
void BuiltinHybridReverbProcessor::prepareToPlay (double newSampleRate, int blockSize)
{
    sampleRate = newSampleRate;
    maxBlock = juce::jmax (16, blockSize);
    const int tankLength = (int) (0.25 * newSampleRate) + 8;
    // The predelay setting reaches 250 ms and the line holds 300 ms, so at 48000 Hz 12000 samples
    // fit into 14408.
    const int predelayLength = (int) (0.3 * newSampleRate) + 8;
    for (auto& line : tank)
        line.prepare (tankLength);
    predelayLeft.prepare (predelayLength);
    predelayRight.prepare (predelayLength);
    scratchLeft.assign ((size_t) maxBlock, 0.0f);
    scratchRight.assign ((size_t) maxBlock, 0.0f);
    convolutionScratch.setSize (2, maxBlock);
    convolutionScratch.clear();

    prepared = true; // the device rate below is the new one
    // A response from a file is kept together with its own rate. The synthetic one is made again,
    // since its length depends on the device rate.
    if (! (rawIRFromFile && rawIR.getNumSamples() > 0))
        makeSyntheticRawIR();
    rebuildShapedIR();

    // The audio thread is not running this device now: the shaped response goes to the
    // convolution directly, and its prepare builds the engine from it before returning.
    {
        const juce::SpinLock::ScopedLockType hold (handoffLock);
        if (handoffPending)
        {
            convolution.loadImpulseResponse (std::move (handoffIR), handoffRate, juce::dsp::Convolution::Stereo::yes,
                                             juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::yes);
            handoffIR = {};
            handoffPending = false;
        }
    }
    convolution.prepare ({ newSampleRate, (juce::uint32) maxBlock, 2 });
    convolutionLatency = convolution.getLatency();
    reset();
    // The algorithm-only route never runs the convolution, so it reports no latency.
    setLatencySamples (BuiltinParams::index (routing) == algorithmOnly ? 0 : convolutionLatency);
}

void BuiltinHybridReverbProcessor::releaseResources()
{
    for (auto& line : tank)
        line.release();
    predelayLeft.release();
    predelayRight.release();
    scratchLeft.clear();
    scratchRight.clear();
    convolutionScratch.setSize (2, 0);
    convolution.reset();
    // The raw response and its path survive a release, so the next prepare can shape a loaded file
    // again without reading it.
    prepared = false;
}

void BuiltinHybridReverbProcessor::reset()
{
    for (auto& line : tank)
        line.clear();
    damp.fill (0.0f);
    predelayLeft.clear();
    predelayRight.clear();
    std::fill (scratchLeft.begin(), scratchLeft.end(), 0.0f);
    std::fill (scratchRight.begin(), scratchRight.end(), 0.0f);
    smoothedLeft = smoothedRight = 0.0f;
    slowPhase = modPhase = 0.0f;
    bassState = 0.0f;
    post80Left = post80Right = post12kLeft = post12kRight = 0.0f;
    for (auto* section : { &lowLeft, &lowRight, &highLeft, &highRight, &peakLeft, &peakRight })
        section->clearState();
    // The convolution is left alone before the first prepare and after a release.
    if (prepared)
        convolution.reset();
}

// Designs the left section of each band and copies its coefficients to the right, so both channels
// filter alike while keeping separate histories. processBlock calls it once per block while the
// equaliser is on.
void BuiltinHybridReverbProcessor::computeEq() noexcept
{
    const double sr = sampleRate;
    auto band = [sr] (BuiltinFxBiquad& left, BuiltinFxBiquad& right, float gainDb, auto&& design) {
        // A gain within 0.01 dB of zero counts as flat, and the section passes its input through.
        if (sr < 1.0 || std::abs (gainDb) < 0.01f)
        {
            left.setIdentity();
            right.setIdentity();
            return;
        }
        design (left);
        right.followCoefficientsOf (left);
    };
    // Shelves at Q 0.707 (alpha = sin w / 1.414); the biquad holds the frequency to 20 Hz .. 0.45·sr.
    const float loGain = get (eqLoGain), hiGain = get (eqHiGain), peakGain = get (eqPeakGain);
    const double loFreq = get (eqLoFreq), hiFreq = get (eqHiFreq), peakFreq = get (eqPeakFreq);
    const double q = juce::jmax (get (eqPeakQ), 0.05f);
    band (lowLeft, lowRight, loGain, [&] (BuiltinFxBiquad& s) { s.setLowShelf (loFreq, 0.707, loGain, sr); });
    band (highLeft, highRight, hiGain, [&] (BuiltinFxBiquad& s) { s.setHighShelf (hiFreq, 0.707, hiGain, sr); });
    band (peakLeft, peakRight, peakGain, [&] (BuiltinFxBiquad& s) { s.setPeaking (peakFreq, q, peakGain, sr); });
}

// Moves the waiting response, if there is one, into the convolution. processBlock calls this at
// the start of a block, before any convolution runs.
void BuiltinHybridReverbProcessor::takeShapedResponse (int numSamples) noexcept
{
    // The convolution's loader builds an engine for every response handed to it, in order, and each waiting
    // response holds a copy of its samples (2.3 MB for six seconds of stereo). Handed one a block, as a moved
    // shape parameter or a quick run of loads would, they pile up faster than it builds them. So a response
    // goes over at most once per handoffSpacingSeconds of audio; one that waits is replaced by a newer one.
    const auto spacing = (int64_t) (handoffSpacingSeconds * sampleRate);
    // The count stops growing once it reaches the spacing, so it cannot overflow during a long
    // run. After a quiet stretch a new response therefore goes over at once.
    if (samplesSinceHandoff < spacing)
    {
        samplesSinceHandoff += numSamples;
        return;
    }
    // The audio thread never waits for the message thread here. If the lock is taken, the response
    // stays pending and the next block tries again.
    const juce::SpinLock::ScopedTryLockType attempt (handoffLock);
    if (! attempt.isLocked() || ! handoffPending)
        return;
    // The convolution keeps playing its current response until its loader has built this one.
    convolution.loadImpulseResponse (std::move (handoffIR), handoffRate, juce::dsp::Convolution::Stereo::yes,
                                     juce::dsp::Convolution::Trim::no, juce::dsp::Convolution::Normalise::yes);
    handoffPending = false;
    // The count restarts only after a real handover, so a failed attempt does not cost another
    // full wait.
    samplesSinceHandoff = 0;
    ++responsesHandedOver;
}

void BuiltinHybridReverbProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    const int numChannels = buffer.getNumChannels();
    // A block longer than the prepared size passes through dry, because the scratch buffers cannot
    // hold it and must not grow on this thread.
    if (numChannels < 1 || numSamples < 1 || tank[0].empty() || (int) scratchLeft.size() < numSamples
        || convolutionScratch.getNumSamples() < numSamples)
        return;
    orvantix::platform::ScopedFlushToZero flushToZero;
    takeShapedResponse (numSamples);

    const double sr = sampleRate;
    const int route = index (routing);
    const int algo = index (algorithm);
    const bool frozen = on (freeze);
    const float wet = get (mix), blendAmount = get (blend), sendGain = get (send), width = get (stereo);
    const float sizeValue = get (size), vintageAmount = get (vintage);

    // The control is exponential: 0 gives 0.2 s, 0.5 about 1.41 s and 1 gives 10 s.
    const double decaySeconds = 0.2 * std::pow (50.0, (double) get (decay));
    // With size 0.6 and decay 0.55 the time is about 1.72 s and g about 0.968. A larger size
    // lowers g, since its longer lines recirculate less often.
    float g = frozen ? 0.9995f : (float) std::exp (-3.0 * ((double) sizeValue * 0.031) / decaySeconds);
    if (algo == shimmer)
        g = juce::jmin (1.05f * g, 0.995f);
    else if (algo == prism)
        g = 0.92f * g;

    // More damping lowers the cutoff: Dark Hall runs from 1600 down to 400 Hz, the others from
    // 2200 down to 600 Hz.
    const double cutoff = algo == darkHall ? 1600.0 - 1200.0 * get (damping) : 2200.0 - 1600.0 * get (damping);
    const float c120 = coefficientAt (120.0, sr), c80 = coefficientAt (80.0, sr), c12k = coefficientAt (12000.0, sr);
    const float delay = juce::jlimit (1.0f, (float) (predelayLeft.size() - 2), (float) (get (predelay) * 0.001 * sr));
    const float diff = get (diffusion);
    const float inputWeight = 0.12f + 0.12f * diff, sideWeight = 0.03f + 0.10f * diff;
    // Frozen, each line holds its own content: no coupling and no damping in the loop, which would
    // average the lines' different phases away and filter the tail out pass by pass.
    const float cx = frozen ? 0.0f : 0.08f * diff;
    const float a = frozen ? 0.0f : coefficientAt (cutoff, sr);
    const float m = algo == quartz ? 1.15f * (sizeValue + 0.5f) : sizeValue + 0.5f;
    const float depth = 0.35f * get (modulation);
    const float modStep = 0.0004f + 0.0025f * get (modulation);
    // The quantiser's step grows with the control, reaching 1/25 at full: the more vintage, the
    // coarser the wet signal (1 + 24·vintage steps per unit would do the opposite).
    const bool quantise = vintageAmount > 0.001f;
    // At a vintage of 0.5 there are 50 steps per unit, so 0.013 is rounded to 0.02.
    const float steps = quantise ? 25.0f / vintageAmount : 1.0f;
    const bool convolve = route != algorithmOnly && prepared;
    const bool postEq = on (irPostOn), mono = on (bassMono), eq = on (eqOn);

    if (eq)
        computeEq();

    const float shapeA = get (irAttack), shapeD = get (irDecay), shapeZ = get (irSize);
    // The comparison is with the values last used for shaping. Until the message thread has
    // rebuilt, each block repeats the request, so a change made in the meantime is not lost.
    if (std::abs (shapeA - lastAttack.load (std::memory_order_relaxed)) > 1e-4f
        || std::abs (shapeD - lastDecay.load (std::memory_order_relaxed)) > 1e-4f
        || std::abs (shapeZ - lastSize.load (std::memory_order_relaxed)) > 1e-4f)
        rebuildRequest.publish (true);

    float* left = buffer.getWritePointer (0);
    float* right = numChannels > 1 ? buffer.getWritePointer (1) : nullptr;

    // Predelay pass: the send into the lines, the delayed pair (silence while frozen) kept for the tank.
    for (int i = 0; i < numSamples; ++i)
    {
        // A mono input feeds both predelay lines, so the rest of the path is stereo in either
        // case.
        const float xl = left[i], xr = right != nullptr ? right[i] : xl;
        const float lp = predelayLeft.read (delay), rp = predelayRight.read (delay);
        // The lines keep filling during a freeze, although their output is muted. After the freeze
        // ends, the tank receives recent input rather than what was there before.
        predelayLeft.write (xl * sendGain);
        predelayRight.write (xr * sendGain);
        scratchLeft[(size_t) i] = frozen ? 0.0f : lp;
        scratchRight[(size_t) i] = frozen ? 0.0f : rp;
    }
    // When the convolution is skipped, its scratch buffer may hold old samples; the loop below
    // uses 0 instead of reading them.
    if (convolve)
    {
        convolutionScratch.copyFrom (0, 0, scratchLeft.data(), numSamples);
        convolutionScratch.copyFrom (1, 0, scratchRight.data(), numSamples);
        juce::dsp::AudioBlock<float> block (convolutionScratch.getArrayOfWritePointers(), 2, (size_t) numSamples);
        convolution.process (juce::dsp::ProcessContextReplacing<float> (block));
        // Overflowing input would leave the engine's overlap memory non-finite for good.
        if (! BuiltinFxMath::allFinite (convolutionScratch.getReadPointer (0), numSamples)
            || ! BuiltinFxMath::allFinite (convolutionScratch.getReadPointer (1), numSamples))
        {
            convolutionScratch.clear();
            // Clearing the scratch drops this block's convolved part, and the reset also discards
            // the engine's tail.
            convolution.reset();
        }
    }
    const float* convLeft = convolutionScratch.getReadPointer (0);
    const float* convRight = convolutionScratch.getReadPointer (1);

    const int lineLimit = tank[0].size() - 2;
    for (int i = 0; i < numSamples; ++i)
    {
        const float lp = scratchLeft[(size_t) i], rp = scratchRight[(size_t) i];
        const float cl = convolve ? convLeft[i] : 0.0f, cr = convolve ? convRight[i] : 0.0f;
        float bl, br;
        if (route == convolutionOnly)
        {
            // The tank stands still on this route. The smoothed pair decays to nothing, so an old
            // value does not reappear when another route is chosen.
            smoothedLeft *= 0.7f;
            smoothedRight *= 0.7f;
            bl = cl;
            br = cr;
        }
        else
        {
            float u = 0.5f * (lp + rp);
            // In the serial route the blend replaces the direct feed with the convolved one. The
            // side terms below still take the undelayed-by-convolution predelay signal, so some of
            // it reaches the tank even at full blend.
            if (route == serial)
                u = u * (1.0f - blendAmount) + 0.5f * (cl + cr) * blendAmount;
            // Even lines receive extra left input and odd lines extra right input. The outputs are
            // gathered the same way below, which is where the tank's stereo image comes from.
            const float even = u * inputWeight + lp * sideWeight;
            const float odd = u * inputWeight + rp * sideWeight;
            const float t = depth * std::sin (modPhase);

            float y[6];
            for (int k = 0; k < 6; ++k)
            {
                // Tides lets each line's length drift between 0.85 and 1.15 times its size
                // scaling. Adding k to the phase keeps the lines from drifting together.
                const float factor = algo == tides ? (sizeValue + 0.5f) * (0.85f + 0.3f * std::sin (slowPhase + (float) k)) : m;
                // The limits are reached in normal use: at full modulation the last line's factor
                // swings by 2.1 around 1, which would otherwise give negative delays or run past
                // the line.
                const float d = juce::jlimit (2.0f, (float) lineLimit, factor * ((float) sr * baseTimes[k]) * (1.0f + modMultipliers[k] * t));
                const float r = tank[(size_t) k].read (d);
                // With a at 0, as in a freeze, the state is simply the line's output.
                damp[(size_t) k] = a * damp[(size_t) k] + (1.0f - a) * r;
                const float s = damp[(size_t) k];
                // Shimmer's movement scales the line's own signal, so silence stays silent and
                // the line never gains: |y| <= |s|.
                y[k] = algo == shimmer ? s * (1.0f + 0.15f * std::sin (8.0f * s + slowPhase)) * (1.0f / 1.15f) : s;
                // The recirculation is a weighted average of the line and its neighbour scaled by
                // g, so the loop gain is g < 1 at every setting (adding the coupling on top of g
                // made it exceed 1 and the tail grow without bound).
                const float neighbour = damp[(size_t) ((k + 1) % 6)];
                tank[(size_t) k].write (g * ((1.0f - cx) * y[k] + cx * neighbour) + ((k & 1) == 0 ? even : odd));
            }
            // This step is fixed per sample, so one cycle takes about 8976 samples at any device
            // rate.
            slowPhase += 0.0007f;
            if (slowPhase > twoPiF)
                slowPhase -= twoPiF;
            modPhase += modStep;
            // Wrapping keeps the phase small; a float that kept growing would lose the precision
            // these small steps need.
            if (modPhase > twoPiF)
                modPhase -= twoPiF;

            const float algLeft = (y[0] + y[2] + y[4]) * (1.0f / 3.0f);
            const float algRight = (y[1] + y[3] + y[5]) * (1.0f / 3.0f);
            // The smoothed pair is updated on each route that runs the tank, but only the serial
            // route mixes it in, up to 35 percent at full blend.
            smoothedLeft = 0.7f * smoothedLeft + 0.3f * algLeft;
            smoothedRight = 0.7f * smoothedRight + 0.3f * algRight;
            if (route == serial)
            {
                bl = algLeft * (1.0f - 0.35f * blendAmount) + smoothedLeft * (0.35f * blendAmount);
                br = algRight * (1.0f - 0.35f * blendAmount) + smoothedRight * (0.35f * blendAmount);
            }
            else if (route == parallel)
            {
                bl = cl * blendAmount + algLeft * (1.0f - blendAmount);
                br = cr * blendAmount + algRight * (1.0f - blendAmount);
            }
            else
            {
                bl = algLeft;
                br = algRight;
            }
        }

        if (postEq)
        {
            // Subtracting the 80 Hz low-pass leaves the highs, and a 12 kHz low-pass then trims
            // the top. The subtraction needs the state just updated, and the output of the second
            // filter is also its next state.
            post80Left = (1.0f - c80) * bl + c80 * post80Left;
            bl = (1.0f - c12k) * (bl - post80Left) + c12k * post12kLeft;
            post12kLeft = bl;
            post80Right = (1.0f - c80) * br + c80 * post80Right;
            br = (1.0f - c12k) * (br - post80Right) + c12k * post12kRight;
            post12kRight = br;
        }
        if (quantise)
        {
            bl = std::round (bl * steps) / steps;
            br = std::round (br * steps) / steps;
        }

        // A width of 0 gives mono, 1 keeps the image and 2 doubles the side signal.
        float side = 0.5f * (bl - br) * width;
        const float mid = 0.5f * (bl + br);
        if (mono)
        {
            // Only the side signal loses its content below about 120 Hz. The mid signal is
            // untouched, so the bass stays but sits in the centre.
            bassState = c120 * bassState + (1.0f - c120) * side;
            side -= bassState;
        }
        float outLeft = mid + side, outRight = mid - side;
        if (eq)
        {
            outLeft = peakLeft.process (highLeft.process (lowLeft.process (outLeft)));
            outRight = peakRight.process (highRight.process (lowRight.process (outRight)));
        }

        left[i] = left[i] * (1.0f - wet) + outLeft * wet;
        if (right != nullptr)
            right[i] = right[i] * (1.0f - wet) + outRight * wet;
    }

    // Filter states feed back into themselves, so one non-finite value would persist in every
    // later block unless it is cleared here.
    for (auto& state : damp)
        BuiltinFxMath::resetIfNonFinite (state);
    for (auto* state : { &smoothedLeft, &smoothedRight, &bassState, &post80Left, &post80Right, &post12kLeft, &post12kRight })
        BuiltinFxMath::resetIfNonFinite (*state);
    for (auto* section : { &lowLeft, &lowRight, &highLeft, &highRight, &peakLeft, &peakRight })
        section->recover();
}

// ---- Impulse responses ----

void BuiltinHybridReverbProcessor::makeSyntheticRawIR()
{
    // Before a prepare there is no usable device rate, so 48000 Hz stands in. The rate is stored
    // with the samples for the convolution.
    const double sr = sampleRate > 0.0 && prepared ? sampleRate : 48000.0;
    // At 48000 Hz this makes 3844 samples, about 80 ms.
    const int n = (int) (0.08 * sr) + 4;
    rawIR.setSize (2, n);
    rawIR.clear();
    juce::Random noise (syntheticSeed);
    float* l = rawIR.getWritePointer (0);
    float* r = rawIR.getWritePointer (1);
    for (int i = 0; i < n; ++i)
    {
        // The envelope falls from 1 to about 0.0025 at the end, so the noise fades out without an
        // audible cut.
        const float env = std::exp (-6.0f * (float) i / (float) n);
        // Each sample takes two draws, left first, which makes the channels independent. Changing
        // the order of the draws would change the response.
        const float u1 = noise.nextFloat();
        const float u2 = noise.nextFloat();
        l[i] = env * (2.0f * u1 - 1.0f);
        r[i] = env * (2.0f * u2 - 1.0f);
    }
    rawIRSampleRate = sr;
    rawIRFromFile = false;
    // An empty path keeps getStateInformation from saving a file for the built-in response.
    rawIRPath = {};
}

// Returns a stereo copy that is stretched, faded in and decayed; the raw samples stay as they
// were, so repeated shaping does not accumulate.
juce::AudioBuffer<float> BuiltinHybridReverbProcessor::shapeResponse (const juce::AudioBuffer<float>& raw, float attack, float decayAmount, float sizeAmount)
{
    const int r = raw.getNumSamples();
    if (r < 1 || raw.getNumChannels() < 1)
        return {};
    // The new length comes from interpolation at an unchanged rate, so a size of 2 doubles the
    // duration and also lowers the pitch by an octave. At 0.25, 3844 samples become 961.
    const int f = juce::jmax (4, (int) std::round ((double) sizeAmount * (double) r));
    juce::AudioBuffer<float> shaped (2, f);
    shaped.clear();
    const float attackLength = attack * (float) f;
    for (int ch = 0; ch < 2; ++ch)
    {
        // A mono response supplies both output channels.
        const float* in = raw.getReadPointer (juce::jmin (ch, raw.getNumChannels() - 1));
        float* out = shaped.getWritePointer (ch);
        for (int i = 0; i < f; ++i)
        {
            // Position in the raw response: with r = 100 and f = 200, output sample 5 reads at
            // 2.5, halfway between samples 2 and 3. The index limits repeat the last sample at the
            // end.
            const double p = (double) r * i / f;
            const int j = juce::jlimit (0, r - 1, (int) p);
            const int j2 = juce::jmin (j + 1, r - 1);
            const float fr = (float) (p - j);
            // A decay amount of 0.35 gives an exponent of 5.25, so the response ends at about
            // 0.005 of its level. Even at 0 a slight decay remains.
            float w = std::exp (-(0.35f + 14.0f * decayAmount) * (float) i / (float) f);
            // An attack of one sample or less is skipped, which also avoids a division by zero.
            if (attackLength > 1.0f && (float) i < attackLength)
            {
                const float x = (float) i / attackLength;
                // This smooth curve starts and ends with zero slope and passes 0.5 at its
                // midpoint, so the fade-in has no corner.
                w *= x * x * (3.0f - 2.0f * x);
            }
            out[i] = w * (in[j] * (1.0f - fr) + in[j2] * fr);
        }
    }
    return shaped;
}

// Puts a shaped response in the slot in place of one that has not been taken yet, so only the
// newest waits.
void BuiltinHybridReverbProcessor::handOver (juce::AudioBuffer<float> shaped, double rate)
{
    juce::AudioBuffer<float> replaced; // freed here, after the lock, never on the audio thread
    {
        // Only moves and plain assignments happen under the lock, which keeps it short for the
        // audio thread's attempt.
        const juce::SpinLock::ScopedLockType hold (handoffLock);
        replaced = std::move (handoffIR);
        handoffIR = std::move (shaped);
        handoffRate = rate;
        handoffPending = true;
    }
}

// Stays true until processBlock or prepareToPlay has passed the response on.
bool BuiltinHybridReverbProcessor::shapedResponsePending()
{
    const juce::SpinLock::ScopedLockType hold (handoffLock);
    return handoffPending;
}

void BuiltinHybridReverbProcessor::rebuildShapedIR()
{
    if (rawIR.getNumSamples() < 1)
        return;
    // The values are read once, and the same ones are stored below. If a parameter moves during
    // the shaping, processBlock still sees a difference and asks again.
    const float a = get (irAttack), d = get (irDecay), z = get (irSize);
    handOver (shapeResponse (rawIR, a, d, z), rawIRSampleRate);
    lastAttack.store (a, std::memory_order_relaxed);
    lastDecay.store (d, std::memory_order_relaxed);
    lastSize.store (z, std::memory_order_relaxed);
    setLatencySamples (index (routing) == algorithmOnly ? 0 : convolutionLatency);
}

// Touches none of the device's members: the result carries either the samples and their rate or an
// error text, and installResponse decides what to do with it.
BuiltinHybridReverbProcessor::DecodedResponse BuiltinHybridReverbProcessor::decodeResponseFile (const juce::File& file, double rate)
{
    DecodedResponse result;
    result.path = file.getFullPathName();
    const auto failed = [&result] {
        result.samples = {};
        result.error = "Failed to load impulse response: " + result.path;
        return std::move (result);
    };

    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    // Opened as every audio file is: a rate no audio file has is refused, since the convolution
    // resamples the response to the device rate (six seconds of samples at 1 Hz would become gigabytes), and a
    // header's claims are held to what the file holds.
    std::unique_ptr<juce::AudioFormatReader> reader (file.existsAsFile() ? AudioFileOpening::openReader (file, formats) : nullptr);
    // A missing file, an unsupported format and an empty file all end in the same error.
    if (reader == nullptr || reader->lengthInSamples < 1 || reader->numChannels < 1)
        return failed();

    // The cap counts the file's own samples, 288000 at a device rate of 48000 Hz. The minimum
    // below is taken in 64 bits, so a very long file cannot overflow the int.
    const juce::int64 limit = rate > 0.0 ? (juce::int64) (6.0 * rate) : 288000;
    const int n = (int) juce::jmin (reader->lengthInSamples, limit);
    const int channels = juce::jmin ((int) reader->numChannels, 2);
    juce::AudioBuffer<float> read (channels, n);
    read.clear();
    if (! reader->read (read.getArrayOfWritePointers(), channels, 0, n))
        return failed();

    result.samples.setSize (2, n);
    result.samples.clear();
    result.samples.copyFrom (0, 0, read, 0, 0, n);
    // A mono file is copied to both channels, so an installed response has two.
    result.samples.copyFrom (1, 0, read, channels > 1 ? 1 : 0, 0, n);
    result.sampleRate = reader->sampleRate > 0.0 ? reader->sampleRate : (rate > 0.0 ? rate : 48000.0);
    return result;
}

// Makes a decoded response current and returns an empty string, or returns the error after falling
// back to the synthetic response. The device therefore has a response to play in either case.
juce::String BuiltinHybridReverbProcessor::installResponse (DecodedResponse decoded)
{
    if (decoded.error.isNotEmpty() || decoded.samples.getNumSamples() < 1)
    {
        resetImpulseResponse();
        return decoded.error.isNotEmpty() ? decoded.error : "Failed to load impulse response: " + decoded.path;
    }
    rawIR = std::move (decoded.samples);
    rawIRSampleRate = decoded.sampleRate;
    rawIRFromFile = true;
    rawIRPath = decoded.path;
    // The samples, rate and file flag are set before this call, because the shaping reads the new
    // samples and hands their rate on.
    rebuildShapedIR();
    return {};
}

juce::String BuiltinHybridReverbProcessor::loadImpulseResponseFile (const juce::File& file)
{
    return installResponse (decodeResponseFile (file, deviceRate()));
}

void BuiltinHybridReverbProcessor::resetImpulseResponse()
{
    makeSyntheticRawIR();
    rebuildShapedIR();
}

// ---- State ----

void BuiltinHybridReverbProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::NamedValueSet extra;
    // Only the path is saved, not the samples, so restoring the state needs the file to be where
    // it was.
    if (rawIRFromFile && rawIRPath.isNotEmpty())
        extra.set ("irPath", rawIRPath);
    writeBuiltinState (*this, destData, extra);
}

void BuiltinHybridReverbProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    const auto root = parseBuiltinStateRoot (data, sizeInBytes);
    if (! root.isObject())
        return; // foreign or malformed: the device stays as it was
    // An earlier error is dropped only once the new state has proved readable.
    lastStateError.clear();
    // The parameters come first, so that a response installed below is shaped with the restored
    // attack, decay and size.
    readBuiltinState (*this, data, sizeInBytes);
    const auto path = root.getProperty ("irPath", {}).toString();
    if (path.isNotEmpty())
    {
        // A path that is not absolute cannot name the file that was saved: it fails like a missing one.
        const auto file = juce::File::isAbsolutePath (path) ? juce::File (path) : juce::File();
        auto decoded = decodeResponseFile (file, deviceRate());
        // The saved text replaces the decoded path, so the error names what the state asked for
        // even where no file could be formed from it.
        decoded.path = path;
        if (decoded.error.isNotEmpty())
            decoded.error = "Failed to load impulse response: " + path;
        lastStateError = installResponse (std::move (decoded));
    }
    else if (rawIRFromFile)
        resetImpulseResponse();
}

juce::String BuiltinHybridReverbProcessor::stateError() const
{
    return lastStateError;
}
