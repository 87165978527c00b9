#include "playback/AutomationRecorder.h"

void AutomationRecorder::setMode (AutomationMode m) noexcept
{
    mode.store ((uint8_t) m, std::memory_order_release);
    if (m == AutomationMode::read)
        for (auto& t : touch)
            t.touchActive.store (false, std::memory_order_release);
}

AutomationRecorder::TouchState* AutomationRecorder::findState (int32_t laneId) noexcept
{
    for (auto& t : touch)
        if (t.inUse && t.laneId == laneId)
            return &t;
    return nullptr;
}

void AutomationRecorder::endAllTouches() noexcept
{
    gestureActive.store (false, std::memory_order_release);
    for (auto& t : touch)
        t.touchActive.store (false, std::memory_order_release);
}
