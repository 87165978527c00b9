#pragma once
// Written by the audio callback block by block; read by status reports and the telemetry file writer.

#include <atomic>
#include <cstdint>

struct TelemetrySink
{
    static constexpr int maxLanes = 64;
    static constexpr int scopeSamples = 128;

    struct Lane
    {
        char id[64] {};
        float l = 0.0f;
        float r = 0.0f;
    };

    Lane lanes[maxLanes] {};
    std::atomic<int32_t> laneCount { 0 };

    std::atomic<float> meterL { 0.0f }, meterR { 0.0f };
    std::atomic<float> rmsL { 0.0f }, rmsR { 0.0f };
    std::atomic<float> truePeakL { 0.0f }, truePeakR { 0.0f };
    std::atomic<float> lufsS { -70.0f };
    std::atomic<bool> clipped { false };
    std::atomic<float> cpuPercent { 0.0f };
    float scope[scopeSamples] {};

    // Resets the output meters to silence. Audio thread: no lock, no allocation.
    void resetOutputMeters() noexcept
    {
        meterL.store (0.0f, std::memory_order_release);
        meterR.store (0.0f, std::memory_order_release);
        rmsL.store (0.0f, std::memory_order_release);
        rmsR.store (0.0f, std::memory_order_release);
        truePeakL.store (0.0f, std::memory_order_release);
        truePeakR.store (0.0f, std::memory_order_release);
        lufsS.store (-70.0f, std::memory_order_release);
    }
};
