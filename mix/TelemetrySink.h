#pragma once
// Written by the audio thread (one writer, release stores); read by the status reports
// and the telemetry file writer on the control and message threads. Every field is atomic,
// the lane ids included, so that readers never race the writer; a reader may see values of two blocks.

#include "session/SessionRules.h"

#include <JuceHeader.h>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>


class TelemetrySink
{
public:
    static constexpr int maxLanes = SessionRules::maxTracks;
    static constexpr int scopeSize = 128;
    static constexpr int scopeSamples = scopeSize;
    static constexpr int idBytes = 64;
    static constexpr std::size_t recordHeaderBytes = 536;
    static constexpr std::size_t laneRecordBytes = 72;
    static constexpr std::size_t maxRecordBytes = recordHeaderBytes + laneRecordBytes * maxLanes;

    static constexpr const char* fileName = "orvantix-host-telemetry.bin";

    TelemetrySink();

    // Audio thread: the master's sample and true peaks of the block. No lock, no allocation.
    void setMasterPeaks (float peakL, float peakR, float truePeakL, float truePeakR) noexcept;
    // Audio thread: the RMS meters follow the block's RMS (each keeps 0.82 of its last value). No lock.
    void followRms (float blockRmsL, float blockRmsR) noexcept;
    // Audio thread: the short-term loudness (LUFS). No lock.
    void setShortTermLoudness (float lufs) noexcept;
    // Audio thread: the master clipped; stays set until clearClipped. No lock.
    void markClipped() noexcept;
    // Any thread (the transport's start): the clip indicator starts over.
    void clearClipped() noexcept;
    // Audio thread: the CPU meter follows the block's load in percent (each block keeps 0.85 of it). No lock.
    void followCpuLoad (float percent) noexcept;
    // Audio thread: how many lanes the block reported (usedLanes clamps it). No lock.
    void setLaneCount (int count) noexcept;

    // What the reports read of the master meters: each value its own load, so one reading may mix two blocks.
    struct MasterLevels
    {
        float peakL = 0.0f, peakR = 0.0f, rmsL = 0.0f, rmsR = 0.0f, truePeakL = 0.0f, truePeakR = 0.0f;
        float lufsS = -70.0f;
        bool clipped = false;
        float cpuPercent = 0.0f;
    };
    // Any thread. No lock, no allocation.
    MasterLevels masterLevels() const noexcept;

    struct LaneLevels
    {
        float left = 0.0f, right = 0.0f;
    };
    // Any thread: one lane's levels; silence for an index outside the lanes. No lock.
    LaneLevels laneLevels (int index) const noexcept;

    // Audio thread: stores an id (at most 63 bytes, zero-padded). No lock, no allocation.
    void setLaneId (int index, const char* id) noexcept;
    // Audio thread: stores a lane's levels. No lock, no allocation.
    void setLaneLevels (int index, float left, float right) noexcept;
    // Audio thread: appends one scope point at the slot of an atomic increment of the head. No lock.
    void pushScope (float value) noexcept;
    // Audio thread: resets the master meters to silence (idle blocks). No lock.
    void resetOutputMeters() noexcept;

    // Any thread: whether the lane's id is id (compared up to 63 bytes). No lock.
    bool laneIdIs (int index, const char* id) const noexcept;
    // Any thread: the lane's id as a zero-terminated copy.
    void copyLaneId (int index, char (&out)[idBytes]) const noexcept;
    juce::String laneId (int index) const;
    // Lanes in use, 0..64.
    int usedLanes() const noexcept;
    // The scope from the oldest sample (the head) onward.
    void copyScope (float (&out)[scopeSize]) const noexcept;

    // Builds one little-endian record of the telemetry file into out; returns its size (536 + 72 n).
    std::size_t buildRecord (std::uint8_t (&out)[maxRecordBytes]) const noexcept;

    // Appends one record to the telemetry file in the application's temporary folder, creating the folder when it
    // is missing. Does file I/O: refuses to run on the audio thread. False when no whole record was written (the
    // audio thread, a folder or file that cannot be used, a failed write).
    bool writeSharedFile() const;
    // The same, to a given file (the shared file's writer; also used by tests); a link is never followed.
    bool appendRecordTo (const juce::File& file) const;

    // orvantix-host-telemetry.bin in the application's temporary folder.
    static juce::File sharedFile();

private:
    friend struct TelemetrySinkTestAccess;

    struct Lane
    {
        // 63 bytes of id and a terminator, kept as words so that they can be stored atomically.
        std::array<std::atomic<std::uint64_t>, idBytes / 8> idWords {};
        std::atomic<float> l { 0.0f };
        std::atomic<float> r { 0.0f };
    };

    std::array<Lane, maxLanes> lanes;
    std::atomic<int> laneCount { 0 };

    std::atomic<float> meterL { 0.0f }, meterR { 0.0f };
    std::atomic<float> rmsL { 0.0f }, rmsR { 0.0f };
    std::atomic<float> truePeakL { 0.0f }, truePeakR { 0.0f };
    std::atomic<float> lufsS { -70.0f };
    std::atomic<bool> clipped { false };
    std::atomic<float> cpuPercent { 0.0f };

    std::array<std::atomic<float>, scopeSize> scope {};
    std::atomic<int> scopeHead { 0 };
};
