#pragma once
// What the External Audio Effect and the External Instrument share: the hardware return mixed
// into the track with gain, polarity and a compensating delay, reported as the device's latency.
// The track chain does the hardware send, the return capture and the MIDI forwarding from the
// routing the device gives as a hardware insert. processBlock and hardwareRouting run on the audio
// or render thread; the rest on the message thread.

#include "builtin/common/BuiltinFxBase.h"
#include "builtin/common/BuiltinLatencyReport.h"
#include "builtin/common/BuiltinPublishedValue.h"
#include "builtin/common/HardwareInsert.h"
#include "dsp/DelayLine.h"

class BuiltinExternalReturn : public BuiltinFxBase, public BuiltinLatencyReport, public HardwareInsert
{
public:
    /** Sizes both return lines to trunc(0.12·sr) + 8 zeros and reports the latency. */
    void prepareToPlay (double newSampleRate, int maximumExpectedSamplesPerBlock) override;
    /** Empties the return lines: until the next prepare the return is mixed undelayed. */
    void releaseResources() override;
    /** Clears the return lines; allocates nothing. */
    void reset() override;
    /** Audio thread: allocates nothing, takes no lock; the latency goes out through the publisher. */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    double getTailLengthSeconds() const override { return 0.5; }
    bool isBusesLayoutSupported (const BusesLayout& layout) const override;

    /** The latency of the current settings in samples: the return's delay, rounded half away from
        zero, also while the device is off (switching it keeps the engine's compensation); 0 before
        a prepare and after a release. Any thread, no locks. */
    int latencyForSettings() const noexcept override;
    /** Message thread: reports the latency the audio thread last published, at once (the
        publisher's timer does the same every few tens of milliseconds). */
    void deliverLatency() { publisher.deliverAll(); }

    Kind hardwareKind() const noexcept override { return isInstrument ? Kind::instrument : Kind::audioEffect; }
    /** The instrument sends no audio: its output start and send gain read 0. */
    Routing hardwareRouting() const noexcept override;

protected:
    /** The instrument has no hardware send: no "gainTo" and no "hwOutStart". */
    BuiltinExternalReturn (juce::String displayName, bool instrument);

private:
    double delayInSamples (double rate) const noexcept;

    const bool isInstrument;
    juce::AudioParameterFloat* gainTo = nullptr;
    juce::AudioParameterFloat *gainFrom, *latency;
    juce::AudioParameterBool *latencySamples, *invert;
    juce::AudioParameterFloat* mix;
    juce::AudioParameterInt* hwInStart;
    juce::AudioParameterInt* hwOutStart = nullptr;
    juce::AudioParameterInt* hwChannels;
    juce::AudioParameterBool* active;

    DelayLine returnLeft, returnRight;
    BuiltinPublisher publisher;
    BuiltinPublishedSlot<int> latencyOut;
};
