// Audio thread and offline render threads; the policy and status accessors also run on the control and message threads.
#include "mix/FloatContainment.h"

#include "dsp/PeakScan.h"
#include "platform/Fnv1a.h"

#include <cstdlib>
#include <cstring>

namespace FloatContainment
{
namespace
{
struct LastEventStorage
{
    std::atomic<uint32_t> sequence { 0 }; // odd while a writer is inside
    // Copied field by field with relaxed atomics so that a reader racing the writer is well defined.
    std::atomic<uint64_t> words[(sizeof (Event) + 7) / 8] {};
};

LastEventStorage& lastEventStorage() noexcept
{
    static LastEventStorage storage;
    return storage;
}

constexpr size_t eventWords = (sizeof (Event) + 7) / 8;

// Several threads may contain at once (an offline render's workers). A writer takes the record by moving the
// sequence from even to odd; one that finds another inside drops its own event, which happened at the same time
// and is as recent, rather than wait for it.
void publish (const Event& e) noexcept
{
    auto& s = lastEventStorage();
    uint64_t buffer[eventWords] {};
    std::memcpy (buffer, &e, sizeof (Event));
    auto seq = s.sequence.load (std::memory_order_relaxed);
    if ((seq & 1u) != 0 || ! s.sequence.compare_exchange_strong (seq, seq + 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    std::atomic_thread_fence (std::memory_order_release);
    for (size_t i = 0; i < eventWords; ++i)
        s.words[i].store (buffer[i], std::memory_order_relaxed);
    s.sequence.store (seq + 2, std::memory_order_release);
}

Policy policyFromEnvironment() noexcept
{
    const char* text = std::getenv ("ORVANTIX_FP_POLICY");
    if (text == nullptr)
        return Policy::sanitize;
    if (text[0] == 'b' || text[0] == 'B')
        return Policy::bypass;
    if ((text[0] == 's' || text[0] == 'S') && (text[1] == 'i' || text[1] == 'I'))
        return Policy::silence;
    return Policy::sanitize;
}
} // namespace

std::atomic<int32_t>& policyOverride() noexcept
{
    static std::atomic<int32_t> value { -1 };
    return value;
}

std::atomic<uint64_t>& eventCount() noexcept
{
    static std::atomic<uint64_t> value { 0 };
    return value;
}

std::atomic<uint32_t>& bypassMask() noexcept
{
    static std::atomic<uint32_t> value { 0 };
    return value;
}

const char* kindName (EventKind kind) noexcept
{
    switch (kind)
    {
        case EventKind::quietNan: return "quiet_nan";
        case EventKind::signalingNan: return "signaling_nan";
        case EventKind::positiveInf: return "+inf";
        case EventKind::negativeInf: return "-inf";
        case EventKind::positiveHuge: return "+huge";
        case EventKind::negativeHuge: return "-huge";
        case EventKind::subnormal: return "subnormal";
        case EventKind::none: break;
    }
    return "none";
}

EventKind classify (float sample) noexcept
{
    uint32_t bits;
    std::memcpy (&bits, &sample, sizeof (bits));
    const uint32_t exponent = (bits >> 23) & 0xFFu;
    const uint32_t mantissa = bits & 0x7FFFFFu;
    const bool negative = (bits & 0x80000000u) != 0;
    if (exponent == 0xFFu)
    {
        if (mantissa != 0)
            return (mantissa & 0x400000u) != 0 ? EventKind::quietNan : EventKind::signalingNan;
        return negative ? EventKind::negativeInf : EventKind::positiveInf;
    }
    if (exponent >= 132u)
        return negative ? EventKind::negativeHuge : EventKind::positiveHuge;
    if (exponent == 0 && mantissa != 0)
        return EventKind::subnormal;
    return EventKind::none;
}

namespace
{
// True when classify finds nothing in any of the samples: each is zero or normal and below 32 in magnitude. Written
// without branches so that it vectorises; a clean block, nearly every block, costs only this pass.
bool allOrdinary (const float* data, int numSamples) noexcept
{
    uint32_t flagged = 0;
    for (int i = 0; i < numSamples; ++i)
    {
        uint32_t bits;
        std::memcpy (&bits, data + i, sizeof (bits));
        const uint32_t magnitude = bits & 0x7FFFFFFFu;
        // Normal values with an exponent from 1 to 131 lie in 0x00800000 .. 0x41FFFFFF.
        const uint32_t outsideNormal = (magnitude - 0x00800000u) >= (0x42000000u - 0x00800000u) ? 1u : 0u;
        flagged |= outsideNormal & (magnitude != 0 ? 1u : 0u);
    }
    return flagged == 0;
}
} // namespace

Policy policy() noexcept
{
    const auto o = policyOverride().load (std::memory_order_acquire);
    if (o >= 0 && o <= 2)
        return (Policy) o;
    return policyFromEnvironment();
}

bool parsePolicyName (const juce::String& name, Policy& out)
{
    const auto n = name.toLowerCase();
    if (n.isEmpty() || n == "sanitize")
        out = Policy::sanitize;
    else if (n == "silence")
        out = Policy::silence;
    else if (n == "bypass")
        out = Policy::bypass;
    else
        return false;
    return true;
}

const char* policyName (Policy p) noexcept
{
    switch (p)
    {
        case Policy::silence: return "silence";
        case Policy::bypass: return "bypass";
        default: return "sanitize";
    }
}

void setPolicyOverride (Policy p) noexcept
{
    policyOverride().store ((int32_t) p, std::memory_order_release);
    if (p != Policy::bypass)
        bypassMask().store (0, std::memory_order_release);
}

uint32_t bypassBit (const char* name) noexcept
{
    return orvantix::platform::fnv1a32 (name) % 32u;
}

void contain (juce::AudioBuffer<float>& buffer, int numSamples, const char* source) noexcept
{
    const int channels = buffer.getNumChannels();
    if (numSamples < 1 || channels < 1)
        return;
    numSamples = juce::jmin (numSamples, buffer.getNumSamples());
    // Nearly every block is all ordinary samples: the policy (which may read the environment) only for one that is not.
    int firstUnusual = 0;
    while (firstUnusual < channels)
    {
        const float* data = buffer.getReadPointer (firstUnusual);
        if (data != nullptr && ! allOrdinary (data, numSamples))
            break;
        ++firstUnusual;
    }
    if (firstUnusual == channels)
        return;
    const auto active = policy();
    const bool repairInPlace = active != Policy::silence;

    Event first;
    for (int ch = firstUnusual; ch < channels; ++ch)
    {
        float* data = buffer.getWritePointer (ch);
        if (data == nullptr || allOrdinary (data, numSamples))
            continue;
        for (int i = 0; i < numSamples; ++i)
        {
            const auto kind = classify (data[i]);
            if (kind == EventKind::none)
                continue;
            if (first.kind == EventKind::none)
            {
                first.kind = kind;
                first.channel = ch;
                first.sample = i;
            }
            if (repairInPlace)
                data[i] = 0.0f;
        }
    }
    if (first.kind == EventKind::none)
        return;

    if (source != nullptr)
        std::strncpy (first.source, source, sizeof (first.source) - 1);
    eventCount().fetch_add (1, std::memory_order_relaxed);
    publish (first);

    if (active == Policy::sanitize)
        return;
    for (int ch = 0; ch < channels; ++ch)
        if (float* data = buffer.getWritePointer (ch))
            juce::FloatVectorOperations::clear (data, numSamples);
    if (active == Policy::bypass && source != nullptr && source[0] != 0)
        bypassMask().fetch_or (1u << bypassBit (source), std::memory_order_acq_rel);
}

bool scanFinitePeaks (const juce::AudioBuffer<float>& buffer, int numSamples, float& peakL, float& peakR) noexcept
{
    peakL = peakR = 0.0f;
    const int channels = buffer.getNumChannels();
    if (numSamples < 1 || channels < 1)
        return false;
    numSamples = juce::jmin (numSamples, buffer.getNumSamples());
    const float* sides[2] = { buffer.getReadPointer (0), buffer.getReadPointer (channels > 1 ? 1 : 0) };
    float* peaks[2] = { &peakL, &peakR };

    for (int side = 0; side < 2; ++side)
    {
        const float* data = sides[side];
        // One branch-free pass finds the largest magnitude's bit pattern; when it lies below 32's it is the peak.
        const float fast = PeakScan::peakOfBits (PeakScan::largestMagnitudeBits (data, numSamples));
        if (fast >= 0.0f)
        {
            *peaks[side] = fast;
            continue;
        }
        *peaks[side] = PeakScan::finitePeakOfScaled (data, 1.0f, numSamples);
    }
    return juce::jmax (peakL, peakR) > 1.0e-6f;
}

void clearForcedBypass (const char* source) noexcept
{
    if (source == nullptr || source[0] == 0)
        bypassMask().store (0, std::memory_order_release);
    else
        bypassMask().fetch_and (~(1u << bypassBit (source)), std::memory_order_acq_rel);
}

bool isForcedBypassed (const char* instanceId) noexcept
{
    if (instanceId == nullptr || instanceId[0] == 0)
        return false;
    // The mask first: it is empty unless a device was bypassed for its output, and the policy may read the environment.
    if ((bypassMask().load (std::memory_order_acquire) & (1u << bypassBit (instanceId))) == 0)
        return false;
    return policy() == Policy::bypass;
}

Event lastEvent() noexcept
{
    auto& s = lastEventStorage();
    for (;;)
    {
        const auto before = s.sequence.load (std::memory_order_acquire);
        uint64_t buffer[eventWords];
        for (size_t i = 0; i < eventWords; ++i)
            buffer[i] = s.words[i].load (std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_acquire);
        const auto after = s.sequence.load (std::memory_order_relaxed);
        if ((before & 1u) == 0 && before == after)
        {
            if (before == 0)
                return Event {};
            Event e;
            std::memcpy (&e, buffer, sizeof (Event));
            return e;
        }
    }
}

} // namespace FloatContainment
