#pragma once
// Written by automation playback, read by the track chains, both on the audio thread (or a render thread).

#include "session/SessionRules.h"

#include <cstdint>

struct MixerOverride
{
    static constexpr uint32_t gainBit = 0x1, panBit = 0x2, speakerBit = 0x4;
    static constexpr uint32_t sendBit (int i) { return 0x100u << i; }

    float gain = SessionRules::defaultTrackGain;
    float pan = SessionRules::defaultPan;
    bool speakerOn = true;
    float sends[SessionRules::maxSends] {};
    uint32_t setMask = 0;
    float gainScale = 1.0f;
    float panShift = 0.0f;
    static_assert (SessionRules::maxSends == 8, "sendScale below starts every slot at 1");
    float sendScale[SessionRules::maxSends] { 1, 1, 1, 1, 1, 1, 1, 1 };
    uint32_t modMask = 0;

    // Audio thread: no lock, no allocation.
    void reset() noexcept { *this = MixerOverride {}; }
};

struct ClipOverride
{
    static constexpr uint8_t gainFlag = 0x1, pitchFlag = 0x2, offsetFlag = 0x4;
    char clipId[64] {};
    float gainScale = 1.0f;
    float pitchShift = 0.0f;
    double offsetShiftBeats = 0.0;
    uint8_t flags = 0;
};

// One automation MIDI value for a track: a controller or pitch bend, 0..1.
struct AutomationMidiValue
{
    bool pitchBend = false;
    int32_t controller = 0;
    float value = 0.0f;
};

struct AutomationMidiList
{
    static constexpr int capacity = 128;
    AutomationMidiValue values[capacity] {};
    int32_t count = 0;
};
