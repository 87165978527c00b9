// Any thread: the transport's values and the little arithmetic that goes with them.
#include "playback/TransportState.h"
#include "session/SessionRules.h"

#include <cmath>

double TransportState::tempoForBlock() const noexcept
{
    return SessionRules::tempoOrDefault (tempo());
}

double TransportState::beatsPerSecond() const noexcept
{
    return juce::jmax (tempoForBlock(), 1.0) / 60.0;
}

double TransportState::rateOr48k() const noexcept
{
    // The rate is read once into r, so the test and the returned value agree even when another
    // thread stores a new rate in between.
    const double r = sampleRate();
    return r > 0.0 ? r : 48000.0;
}

void TransportState::start() noexcept
{
    // The position is stored before the running flag. The flag's release store pairs with the
    // acquire load in playing(), so a thread that sees the transport running also sees the start
    // position.
    setPosition (TransportMath::playStartPosition (position(), looping(), arrangementBeats()));
    setPlaying (true);
}

bool TransportState::seek (double target) noexcept
{
    // Read once, so that the choice between wrapping and clamping and the returned value rest on
    // the same playing state.
    const bool isPlaying = playing();
    setPosition (TransportMath::seekPosition (target, isPlaying && looping(), usableLoop(), arrangementBeats()));
    return isPlaying;
}

SequenceTransport TransportState::sequenceTransport (bool straightThrough) const noexcept
{
    SequenceTransport t;
    // The rate goes out as stored, without the 48 kHz fallback of rateOr48k().
    t.sampleRate = sampleRate();
    t.tempo = tempoForBlock();
    t.looping = looping() && ! straightThrough;
    t.loopStartBeat = loopStartBeat();
    t.loopEndBeat = loopEndBeat();
    t.arrangementBeats = arrangementBeats();
    return t;
}

namespace
{
// One pointer per thread, so a held position changes what play heads report on that thread alone.
thread_local const juce::AudioPlayHead::PositionInfo* heldPosition = nullptr;
} // namespace

juce::AudioPlayHead::PositionInfo TransportState::PlayHead::positionOf (const TransportState& transport, bool isPlaying) noexcept
{
    PositionInfo info;
    const double bpmNow = transport.tempoForBlock();
    const double beat = transport.playHeadBeat();
    info.setBpm (bpmNow);
    info.setTimeSignature (juce::AudioPlayHead::TimeSignature { transport.timeSigNumerator(), transport.timeSigDenominator() });
    info.setIsPlaying (isPlaying);
    info.setPpqPosition (beat);
    // Time is counted as if the present tempo had held since beat 0: beat 8 at 120 BPM gives 8 *
    // 60 / 120 = 4 seconds, or 192,000 samples at 48 kHz.
    const double seconds = beat * 60.0 / bpmNow;
    info.setTimeInSeconds (seconds);
    info.setTimeInSamples ((juce::int64) (seconds * transport.rateOr48k()));
    info.setIsLooping (transport.looping());
    return info;
}

juce::Optional<juce::AudioPlayHead::PositionInfo> TransportState::PlayHead::getPosition() const
{
    if (heldPosition != nullptr)
        return *heldPosition;
    return positionOf (transport, transport.playing() || rendering.load (std::memory_order_acquire));
}

// Keeps the address, not a copy, so the position must outlive this object. Saving the previous
// pointer lets holds nest, provided they end in reverse order on the thread that made them.
TransportState::PlayHead::Held::Held (const PositionInfo& position) noexcept : before (heldPosition)
{
    heldPosition = &position;
}

TransportState::PlayHead::Held::~Held()
{
    heldPosition = before;
}
