#pragma once
// A device that sends to and returns from hardware channels, reached by the track chain through the slot's
// processor without knowing the device: the chain does the hardware send, the return capture and the MIDI
// forwarding from what the device says here.
// Threads: hardwareRouting() on the thread that holds the slot's lock (the audio or a render thread); it reads
// parameter atomics only, takes no lock and allocates nothing.

struct HardwareInsert
{
    enum class Kind { audioEffect, instrument };

    /** The routing parameters' plain values as they stand, unclamped. */
    struct Routing
    {
        bool active = true;
        int inputStart = 0;    // the first hardware input the return is taken from
        int outputStart = 0;   // the first hardware output the send goes to
        int channels = 2;      // 1 mono, 2 stereo
        float sendGainDb = 0.0f;
    };

    virtual ~HardwareInsert() = default;

    /** An audio effect sends the strip's audio out; an instrument forwards the strip's MIDI. Fixed for the device. */
    virtual Kind hardwareKind() const noexcept = 0;

    virtual Routing hardwareRouting() const noexcept = 0;
};
