#pragma once
// Compiled on the message thread, read by the audio thread: the automation lanes of the session.

#include <cstdint>
#include <memory>

class AutomationPlayer
{
public:
    static constexpr int maxLanes = 256;
    static constexpr int maxEventsPerLane = 2048;

    struct LaneEvent
    {
        double beat = 0.0;
        float value = 0.0f;
        float curveX1 = 0.0f, curveY1 = 0.0f, curveX2 = 1.0f, curveY2 = 1.0f;
        uint8_t interpolation = 0;
    };

    struct LaneHeader
    {
        int32_t laneId = 0;
        bool overridden = false;
        int32_t eventCount = 0;
    };

    struct Lane
    {
        LaneHeader header;
        LaneEvent events[maxEventsPerLane];
    };

    // Allocates every lane once, in one block, each empty.
    AutomationPlayer();

    Lane& lane (int index) noexcept { return lanes[(size_t) index]; }
    const Lane& lane (int index) const noexcept { return lanes[(size_t) index]; }

    uint8_t laneTable[maxLanes] {};
    int32_t lanesInUse = 0;

private:
    std::unique_ptr<Lane[]> lanes;
};
