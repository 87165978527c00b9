#pragma once
// The audio thread feeds it (try-lock only); the control thread reads and takes captured phrases.

#include <JuceHeader.h>
#include <vector>

class MidiCaptureBuffer
{
public:
    static constexpr int capacity = 512;

    struct CapturedNote
    {
        int pitch = 0;
        float velocity = 0.0f;
        double startBeat = 0.0;
        double lengthBeats = 0.0;
        double transportBeat = 0.0;
        bool hadTransport = false;
    };

    MidiCaptureBuffer() { notes.reserve (capacity); }

    juce::SpinLock lock;
    std::vector<CapturedNote> notes;
    double clockBeats = 0.0;
};
