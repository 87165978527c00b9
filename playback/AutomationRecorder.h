#pragma once
// Message and control threads write; the audio thread reads the mode: automation recording state.

#include "session/AutomationEnvelope.h"
#include <atomic>
#include <cstdint>

class AutomationRecorder
{
public:
    static constexpr int touchSlots = 64;

    struct TouchState
    {
        int32_t laneId = 0;
        bool inUse = false;
        std::atomic<bool> touchActive { false };
    };

    // Sets the mode; read also ends every touch.
    void setMode (AutomationMode m) noexcept;

    // The touch-state slot of a lane, or null.
    TouchState* findState (int32_t laneId) noexcept;

    // Ends every touch and gesture in progress (the audio device stopped).
    void endAllTouches() noexcept;

    std::atomic<uint8_t> mode { (uint8_t) AutomationMode::read };
    std::atomic<bool> transportRunning { false };
    std::atomic<bool> gestureActive { false };
    TouchState touch[touchSlots];
};
