#pragma once
// Hybrid Reverb: a tank of six modulated, damped delay lines beside a convolution reverb, in four
// routings. processBlock runs on the audio thread; construction, prepare, release, state, the
// impulse-response operations and the shape rebuild run on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinFxBiquad.h"
#include "builtin/common/BuiltinPublishedValue.h"
#include "dsp/DelayLine.h"

#include "builtin/common/BuiltinStateReport.h"
#include "builtin/common/ImpulseResponseTarget.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <limits>
#include <vector>

class BuiltinHybridReverbProcessor : public BuiltinFxBase, public BuiltinStateReport, public ImpulseResponseTarget
{
public:
    BuiltinHybridReverbProcessor();
    ~BuiltinHybridReverbProcessor() override;

    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override;
    /** Clears the tank, the predelay, every filter state and the convolution's tail; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no blocking lock. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 12.0; }

    /** The parameters, and the loaded response's file as "irPath" while one is loaded. */
    void getStateInformation (juce::MemoryBlock& destData) override;
    /** Restores the parameters and reloads the response file the state names (a state without
        one returns to the synthetic response). A file that cannot be read leaves the synthetic
        response playing and is reported through stateError() until a later state loads whole. */
    void setStateInformation (const void* data, int sizeInBytes) override;
    juce::String stateError() const override;

    // ---- Impulse responses (message thread only) ----

    /** A response file read into memory, not yet given to a device; `error` is empty on success. */
    struct DecodedResponse
    {
        juce::AudioBuffer<float> samples; // 2 channels once read
        double sampleRate = 0.0;
        juce::String path;
        juce::String error;
    };

    /** Reads up to six seconds at the device rate (288000 samples when the rate is not positive)
        of a file's first two channels, a mono file on both; touches no device, so it runs
        without any device lock. */
    static DecodedResponse decodeResponseFile (const juce::File& file, double deviceRate);

    /** Makes a decoded response the raw one and rebuilds; a failed decode falls back to the
        synthetic response first. Returns the decode's error, empty on success. */
    juce::String installResponse (DecodedResponse decoded);

    /** Replaces the raw response with the seeded synthetic one at the device rate. */
    void makeSyntheticRawIR();

    /** decodeResponseFile at the device rate, then installResponse. */
    juce::String loadImpulseResponseFile (const juce::File& file) override;
    /** The synthetic response, shaped and handed to the convolution. */
    void resetImpulseResponse() override;

    /** Shapes the raw response with irAttack, irDecay and irSize and hands it to the convolution
        (the audio thread takes it at its next block, or prepareToPlay does). No-op without samples. */
    void rebuildShapedIR();

    /** The shaping alone: stretch to max(4, round(size·R)) samples with a decay and a smoothstep attack. */
    static juce::AudioBuffer<float> shapeResponse (const juce::AudioBuffer<float>& raw, float attack, float decay, float size);

    /** The device rate the response would be made or limited at: 48000 until prepared. */
    double deviceRate() const noexcept { return prepared ? sampleRate : 48000.0; }

    const juce::AudioBuffer<float>& rawResponse() const noexcept { return rawIR; }
    double rawResponseSampleRate() const noexcept { return rawIRSampleRate; }
    bool rawResponseFromFile() const noexcept { return rawIRFromFile; }
    const juce::String& rawResponsePath() const noexcept { return rawIRPath; }
    /** Runs the rebuild a moved shape parameter asked for now (the publisher's timer does the same). */
    void deliverPendingRebuild() { publisher.deliverAll(); }
    /** Whether a shaped response waits for the audio thread. */
    bool shapedResponsePending();
    /** Responses the audio thread has handed to the convolution's loader since construction; read it while the
        audio thread does not run the device. */
    int64_t responsesHandedToConvolution() const noexcept { return responsesHandedOver; }

    /** The least audio between two responses handed to the convolution's loader. */
    static constexpr double handoffSpacingSeconds = 0.1;

private:
    void takeShapedResponse (int numSamples) noexcept;
    void handOver (juce::AudioBuffer<float> shaped, double rate);
    void computeEq() noexcept;

    juce::AudioParameterFloat *mix, *decay, *size, *predelay, *damping, *blend, *vintage;
    juce::AudioParameterChoice *routing, *algorithm;
    juce::AudioParameterBool* freeze;
    juce::AudioParameterFloat *stereo, *send, *irAttack, *irDecay, *irSize;
    juce::AudioParameterBool* irPostOn;
    juce::AudioParameterFloat *diffusion, *modulation;
    juce::AudioParameterBool *bassMono, *eqOn;
    juce::AudioParameterFloat *eqLoFreq, *eqLoGain, *eqHiFreq, *eqHiGain, *eqPeakFreq, *eqPeakGain, *eqPeakQ;

    std::array<DelayLine, 6> tank;
    std::array<float, 6> damp {};
    DelayLine predelayLeft, predelayRight;
    std::vector<float> scratchLeft, scratchRight;
    float smoothedLeft = 0.0f, smoothedRight = 0.0f;
    float slowPhase = 0.0f, modPhase = 0.0f;
    float bassState = 0.0f;
    float post80Left = 0.0f, post80Right = 0.0f, post12kLeft = 0.0f, post12kRight = 0.0f;
    // Low shelf, high shelf and peak, left and right.
    BuiltinFxBiquad lowLeft, lowRight, highLeft, highRight, peakLeft, peakRight;

    juce::dsp::Convolution convolution;
    juce::AudioBuffer<float> convolutionScratch;
    int maxBlock = 512;
    int convolutionLatency = 0;
    bool prepared = false;

    // Message thread only.
    juce::AudioBuffer<float> rawIR;
    double rawIRSampleRate = 48000.0;
    bool rawIRFromFile = false;
    juce::String rawIRPath;
    juce::String lastStateError;

    // The shaped response on its way to the convolution, which only the audio thread drives once
    // prepared (its loader queue has one producer). The message thread replaces it under the
    // lock; the audio thread only tries the lock.
    juce::SpinLock handoffLock;
    juce::AudioBuffer<float> handoffIR;
    double handoffRate = 48000.0;
    bool handoffPending = false;
    // Audio thread: audio since the last response went to the loader (a new device hands its first at once).
    int64_t samplesSinceHandoff = std::numeric_limits<int64_t>::max() / 2;
    int64_t responsesHandedOver = 0;

    // Written by the message thread at each shaping, compared by the audio thread.
    std::atomic<float> lastAttack { -1.0f }, lastDecay { -1.0f }, lastSize { -1.0f };
    BuiltinPublisher publisher;
    BuiltinPublishedSlot<bool> rebuildRequest;
};
