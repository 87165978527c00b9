#pragma once
// The twelve voices of a built-in instrument and what note events do to them. Audio thread
// only: a fixed array inside the device; starting, stealing and ending a voice allocates nothing.

#include "builtin/common/BuiltinMidiEvents.h"

#include <algorithm>
#include <array>
#include <cstdint>

struct BuiltinVoice
{
    bool active = false;  // the voice sounds and is rendered
    int note = -1;        // MIDI note of the last start
    float velocity = 0.0f; // note-on velocity byte / 127
    float phase = 0.0f;   // first phase or play position (instrument-defined)
    float phase2 = 0.0f;  // second phase (instrument-defined)
    float env = 0.0f;     // amplitude envelope level
    float age = 0.0f;     // seconds since the last start, advanced by the render frame
    bool released = false;
    float state1 = 0.0f;  // instrument-defined
    float state2 = 0.0f;  // instrument-defined
    double position = 0.0; // play position in frames of an instrument that plays data: double, so that
                           // a fractional rate keeps its pitch far into a long file
    uint64_t started = 0; // start order: a later start has a greater number
};

class BuiltinVoicePool
{
public:
    static constexpr int size = 12;

    BuiltinVoicePool() noexcept { reset(); }

    /** Every voice idle, every field to its idle value, without a release. */
    void reset() noexcept
    {
        for (auto& v : voices)
            v = BuiltinVoice {};
        nextStart = 1;
    }

    /** Starts note n (0 to 127) at velocity byte 1 to 127 and returns its voice:
        the voice that holds n unreleased (retriggered: envelope at least 0.2, phases kept),
        else the idle voice of lowest index, else the voice started longest ago. The voice's
        velocity is set; the caller's note-on initialiser runs after this. */
    BuiltinVoice& start (int n, int velocityByte) noexcept
    {
        BuiltinVoice* chosen = nullptr;
        for (auto& v : voices)
            if (v.active && v.note == n && ! v.released)
            {
                chosen = &v;
                chosen->env = std::max (chosen->env, 0.2f);
                chosen->released = false;
                chosen->age = 0.0f;
                break;
            }

        if (chosen == nullptr)
        {
            for (auto& v : voices)
                if (! v.active)
                {
                    chosen = &v;
                    break;
                }
            if (chosen == nullptr)
            {
                chosen = &voices[0];
                for (auto& v : voices)
                    if (v.started < chosen->started)
                        chosen = &v;
            }
            *chosen = BuiltinVoice {};
            chosen->active = true;
            chosen->note = n;
        }

        chosen->started = nextStart++;
        chosen->velocity = (float) velocityByte / 127.0f;
        return *chosen;
    }

    /** Releases every active voice of note n; a note-off without a voice does nothing. */
    void release (int n) noexcept
    {
        for (auto& v : voices)
            if (v.active && v.note == n)
                v.released = true;
    }

    /** Applies one event: note-on starts and calls onNoteOn (voice, note, velocity 0 to 1),
        note-off (or note-on at velocity 0) releases, controller 120 or 123 on any channel
        resets; everything else is ignored. */
    template <typename OnNoteOn>
    void apply (const uint8_t* data, int size, OnNoteOn&& onNoteOn) noexcept
    {
        if (BuiltinMidiEvents::isAllOff (data, size))
        {
            reset();
            return;
        }
        switch (BuiltinMidiEvents::classify (data, size))
        {
            case BuiltinMidiEvents::Kind::noteOn:
            {
                const int n = data[1] & 0x7F;
                auto& v = start (n, data[2] & 0x7F);
                onNoteOn (v, n, v.velocity);
                break;
            }
            case BuiltinMidiEvents::Kind::noteOff: release (data[1] & 0x7F); break;
            case BuiltinMidiEvents::Kind::other: break;
        }
    }

    BuiltinVoice& operator[] (int i) noexcept { return voices[(size_t) i]; }
    const BuiltinVoice& operator[] (int i) const noexcept { return voices[(size_t) i]; }
    BuiltinVoice* begin() noexcept { return voices.data(); }
    BuiltinVoice* end() noexcept { return voices.data() + size; }

    int activeCount() const noexcept
    {
        int count = 0;
        for (auto& v : voices)
            count += v.active ? 1 : 0;
        return count;
    }

private:
    std::array<BuiltinVoice, size> voices;
    uint64_t nextStart = 1;
};
