#pragma once
// The transport: tempo, time signature, loop, arrangement length, play position and whether it runs, and the rate
// and block size the engine is prepared for. Every value is one atomic, so any thread may read it at any time:
// the control and message threads set them (play, stop, seek, tempo, session apply, transport preparation); the
// audio thread, or a render thread while the callback is held, advances the position and takes an automated or
// followed tempo. Nothing here locks or allocates.

#include "playback/MidiSequencePlayer.h"
#include "playback/TransportFlags.h"
#include "playback/TransportMath.h"

#include <JuceHeader.h>
#include <atomic>

class TransportState final : public TransportFlags
{
public:
    bool playing() const noexcept override { return running.load (std::memory_order_acquire); }
    void setPlaying (bool on) noexcept { running.store (on, std::memory_order_release); }

    // The tempo as stored (set_bpm clamps first); read for a block, tempoForBlock gives the clamped value.
    double tempo() const noexcept { return bpm.load (std::memory_order_acquire); }
    void setTempo (double value) noexcept { bpm.store (value, std::memory_order_release); }
    // 40..300 BPM, 120 when the stored value is not finite.
    double tempoForBlock() const noexcept;
    // Beats per second of tempoForBlock, never below 1/60.
    double beatsPerSecond() const noexcept;

    int timeSigNumerator() const noexcept { return timeSigNum.load (std::memory_order_acquire); }
    int timeSigDenominator() const noexcept { return timeSigDen.load (std::memory_order_acquire); }
    void setTimeSigNumerator (int value) noexcept { timeSigNum.store (value, std::memory_order_release); }
    void setTimeSigDenominator (int value) noexcept { timeSigDen.store (value, std::memory_order_release); }

    bool looping() const noexcept { return loopOn.load (std::memory_order_acquire); }
    void setLooping (bool on) noexcept override { loopOn.store (on, std::memory_order_release); }
    // The arrangement's length in beats (what the reports call "loopBeats").
    double arrangementBeats() const noexcept { return arrangement.load (std::memory_order_acquire); }
    void setArrangementBeats (double beats) noexcept { arrangement.store (beats, std::memory_order_release); }
    double loopStartBeat() const noexcept { return loopStart.load (std::memory_order_acquire); }
    double loopEndBeat() const noexcept { return loopEnd.load (std::memory_order_acquire); }
    void setLoopStartBeat (double beat) noexcept { loopStart.store (beat, std::memory_order_release); }
    void setLoopEndBeat (double beat) noexcept { loopEnd.store (beat, std::memory_order_release); }
    // The loop made usable (TransportMath::usableLoop).
    TransportMath::LoopRange usableLoop() const noexcept { return TransportMath::usableLoop (loopStartBeat(), loopEndBeat()); }

    // The play position in beats.
    double position() const noexcept { return beats.load (std::memory_order_acquire); }
    void setPosition (double beat) noexcept { beats.store (beat, std::memory_order_release); }
    // The audio thread, at a block's end: moves the position from where the block started to where it ends, unless a
    // seek moved it while the block ran (the next block then starts at the seek). True when it moved.
    bool advancePosition (double from, double to) noexcept
    {
        return beats.compare_exchange_strong (from, to, std::memory_order_acq_rel, std::memory_order_acquire);
    }
    // Starts the transport from where play() starts (TransportMath::playStartPosition).
    void start() noexcept;
    // Moves the position as a seek does: wrapped into the loop while looping and playing, else clamped to the
    // arrangement. Returns whether the transport is playing.
    bool seek (double target) noexcept;

    // The beat of the block the chains are processing, for the play head the devices read.
    double playHeadBeat() const noexcept { return headBeat.load (std::memory_order_acquire); }
    void setPlayHeadBeat (double beat) noexcept { headBeat.store (beat, std::memory_order_release); }

    // The rate and block size the engine is prepared for (48 kHz and 512 until a device starts).
    double sampleRate() const noexcept { return rate.load (std::memory_order_acquire); }
    int blockSize() const noexcept { return block.load (std::memory_order_acquire); }
    void setSampleRate (double value) noexcept { rate.store (value, std::memory_order_release); }
    void setBlockSize (int value) noexcept { block.store (value, std::memory_order_release); }
    // The rate when above 0, else 48 kHz.
    double rateOr48k() const noexcept;

    // The values sequence playback reads for a block; a render runs straight through the loop.
    SequenceTransport sequenceTransport (bool straightThrough) const noexcept;

    // What the built-in devices see as the host's play head: the tempo, time signature, playing state (a render
    // counts as playing) and the position of the block being processed. Any thread.
    struct PlayHead final : juce::AudioPlayHead
    {
        PlayHead (const TransportState& t, const std::atomic<bool>& renderRunning) : transport (t), rendering (renderRunning) {}
        juce::Optional<PositionInfo> getPosition() const override;
        const TransportState& transport;
        const std::atomic<bool>& rendering;

        // What a play head of the transport reports now, playing or not as given.
        static PositionInfo positionOf (const TransportState& transport, bool isPlaying) noexcept;
        // While one lives, every play head reports the position it holds to the thread that made it, whatever the
        // transport has moved on to: the part of a block that runs beside the next block's (a render's returns and
        // master) hears its own block's position and tempo. No allocation.
        class Held
        {
        public:
            explicit Held (const PositionInfo& position) noexcept;
            ~Held();
            Held (const Held&) = delete;
            Held& operator= (const Held&) = delete;

        private:
            const PositionInfo* const before;
        };
    };

private:
    std::atomic<bool> running { false };
    std::atomic<double> bpm { 120.0 };
    std::atomic<int32_t> timeSigNum { 4 }, timeSigDen { 4 };
    std::atomic<bool> loopOn { true };
    std::atomic<double> arrangement { 16.0 };
    std::atomic<double> loopStart { 0.0 }, loopEnd { 16.0 };
    std::atomic<double> beats { 0.0 };
    std::atomic<double> headBeat { 0.0 };
    std::atomic<double> rate { 48000.0 };
    std::atomic<int32_t> block { 512 };
};
