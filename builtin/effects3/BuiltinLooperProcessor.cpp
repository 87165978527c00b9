// Audio thread: processBlock; message thread: construction, prepare, release, reset, state.
#include "builtin/effects3/BuiltinLooperProcessor.h"
#include "builtin/common/BuiltinFxMath.h"
#include "builtin/common/BuiltinParams.h"
#include "builtin/common/BuiltinRate.h"
#include "builtin/common/BuiltinStereoFrames.h"

#include <cmath>

using namespace BuiltinParams;

BuiltinLooperProcessor::BuiltinLooperProcessor()
    : BuiltinFxBase ("Looper"),
      transport (addChoice (*this, "transport", "Transport", { "Stop", "Record", "Play", "Overdub", "Clear" }, 0)),
      feedback (addFloat (*this, "feedback", "Feedback", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f)),
      speed (addFloat (*this, "speed", "Speed", 0.25f, 2.0f, 0.01f, 1.0f, 1.0f)),
      reverse (addBool (*this, "reverse", "Reverse", false)),
      recordBars (addChoice (*this, "recordBars", "Rec Length", { "Free", "1 Bar", "2 Bars", "4 Bars", "8 Bars" }, 0)),
      monitor (addChoice (*this, "monitor", "Monitor", { "Always", "Never", "Rec/OVR" }, 0)),
      undo (addBool (*this, "undo", "Undo", false)),
      mix (addFloat (*this, "mix", "Dry/Wet", 0.0f, 1.0f, 0.01f, 1.0f, 1.0f))
{
}

void BuiltinLooperProcessor::prepareToPlay (double newSampleRate, int)
{
    sampleRate = usableSampleRate (newSampleRate);
    capacity = (int) std::trunc (30.0 * sampleRate);
    for (auto& pair : pairs)
        for (auto& channel : pair)
            channel.assign ((size_t) capacity, 0.0f);
    reset();
}

void BuiltinLooperProcessor::releaseResources()
{
    for (auto& pair : pairs)
        for (auto& channel : pair)
            std::vector<float>().swap (channel);
    capacity = 0;
    reset();
}

void BuiltinLooperProcessor::reset()
{
    live = 0;
    recordPosition = loopLength = undoLength = 0;
    playPosition = 0.0;
    previousTransport = stop;
    undoLatch = false;
}

void BuiltinLooperProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    const int numSamples = buffer.getNumSamples();
    if (buffer.getNumChannels() < 1 || numSamples < 1 || capacity < 1 || pairs[live][0].empty())
        return;

    // Clear empties the loop once, when it is selected; while it stays selected nothing is left
    // to clear (an undo in the meantime brings a loop back, and it stays). The samples beyond
    // the loop length are never read, so emptying the loop is enough.
    const int requested = juce::jlimit (0, (int) clear, index (transport));
    if (requested == clear && previousTransport != clear)
    {
        recordPosition = loopLength = 0;
        playPosition = 0.0;
    }
    const int T = requested == clear ? (int) stop : requested;

    if (! on (undo))
        undoLatch = false;
    else if (! undoLatch && undoLength > 0)
    {
        live ^= 1;
        std::swap (loopLength, undoLength);
        undoLatch = true;
    }

    if (T == record && previousTransport != record)
    {
        // The loop becomes the undo copy and recording starts into the other pair.
        live ^= 1;
        undoLength = loopLength;
        recordPosition = loopLength = 0;
    }
    previousTransport = requested;

    const float fb = get (feedback);
    const double step = (double) get (speed) * (on (reverse) ? -1.0 : 1.0);
    const float m = get (mix);
    const int monitoring = index (monitor);
    const bool recording = T == record || T == overdub;
    // The input is heard at its own level wherever it is monitored: always, or while recording
    // or overdubbing with "Rec/OVR". "Rec/OVR" outside those passes the input and hides the loop.
    const bool loopHidden = monitoring == recordOrOverdub && ! recording;
    const float dryGain = monitoring == never ? 0.0f : 1.0f;

    float* L = pairs[live][0].data();
    float* R = pairs[live][1].data();
    BuiltinStereoFrames frames (buffer);
    for (int i = 0; i < numSamples; ++i)
    {
        const float xL = frames.inLeft (i), xR = frames.inRight (i);
        float wL = 0.0f, wR = 0.0f;
        if (T == record)
        {
            if (recordPosition < capacity)
            {
                L[recordPosition] = BuiltinFxMath::finiteOr0 (xL);
                R[recordPosition] = BuiltinFxMath::finiteOr0 (xR);
                loopLength = ++recordPosition;
            }
        }
        else if ((T == play || T == overdub) && loopLength >= 2)
        {
            const double n = loopLength;
            if (playPosition < 0.0 || playPosition >= n)
            {
                playPosition = std::fmod (playPosition, n);
                if (playPosition < 0.0)
                    playPosition += n;
                if (playPosition >= n) // a tiny negative position rounds up to n
                    playPosition = 0.0;
            }
            const int a = (int) playPosition;
            const int b = a + 1 < loopLength ? a + 1 : 0;
            const float f = (float) (playPosition - a);
            wL = L[a] * (1.0f - f) + L[b] * f;
            wR = R[a] * (1.0f - f) + R[b] * f;
            if (T == overdub)
            {
                L[a] = L[a] * fb + BuiltinFxMath::finiteOr0 (xL);
                R[a] = R[a] * fb + BuiltinFxMath::finiteOr0 (xR);
            }
            playPosition += step;
        }

        if (loopHidden)
            frames.write (i, xL, xR);
        else
            frames.write (i, dryGain * xL + m * wL, dryGain * xR + m * wR);
    }
    buffer.setNotClear();
}
