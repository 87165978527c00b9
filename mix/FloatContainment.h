#pragma once
// Audio thread and offline render threads: keeps bad floating-point output of a device out of the mix.

#include <JuceHeader.h>
#include <atomic>
#include <cstdint>

namespace FloatContainment
{

enum class Policy : uint8_t { sanitize = 0, silence = 1, bypass = 2 };

enum class EventKind : uint8_t
{
    none = 0, quietNan = 1, signalingNan = 2, positiveInf = 3, negativeInf = 4,
    positiveHuge = 5, negativeHuge = 6, subnormal = 7
};

struct Event
{
    char source[64] {};
    EventKind kind = EventKind::none;
    int32_t channel = -1;
    int32_t sample = -1;
};

// The policy set by set_fp_policy; a value outside 0..2 means none, so ORVANTIX_FP_POLICY applies.
std::atomic<int32_t>& policyOverride() noexcept;
// Containment events since start; one per contained call.
std::atomic<uint64_t>& eventCount() noexcept;
// One forced-bypass bit per hash class of device names (FNV-1a-32 modulo 32).
std::atomic<uint32_t>& bypassMask() noexcept;

// The status name of an event kind ("none", "quiet_nan", ..., "subnormal").
const char* kindName (EventKind kind) noexcept;

// Classifies one sample by its bits. Audio thread: no lock, no allocation.
EventKind classify (float sample) noexcept;

// The active policy: the override when set, else ORVANTIX_FP_POLICY. Audio thread: no lock, no allocation.
Policy policy() noexcept;

// Reads a policy from its name ignoring case ("" is sanitize); false leaves out untouched.
bool parsePolicyName (const juce::String& name, Policy& out);
// The name reports give a policy: "silence", "bypass", anything else "sanitize".
const char* policyName (Policy p) noexcept;

// Stores a policy override; any policy but bypass also releases every forced bypass.
void setPolicyOverride (Policy p) noexcept;

// Checks and repairs the first numSamples samples of every channel and records one event when
// anything was bad. Audio thread: no lock, no allocation.
void contain (juce::AudioBuffer<float>& buffer, int numSamples, const char* source) noexcept;

// Left and right peaks of the finite samples below magnitude 32; true when the larger is above 1e-6.
// Audio thread: no lock, no allocation.
bool scanFinitePeaks (const juce::AudioBuffer<float>& buffer, int numSamples, float& peakL, float& peakR) noexcept;

// Clears the bit of one name, or the whole mask for a null or empty name.
void clearForcedBypass (const char* source) noexcept;

// True when the device of this instance id is to be skipped this block. Audio thread: no lock, no allocation.
bool isForcedBypassed (const char* instanceId) noexcept;

// The bit index of a name (FNV-1a-32 of its bytes, modulo 32).
uint32_t bypassBit (const char* name) noexcept;

// A consistent copy of the most recent event; never mixes two events.
Event lastEvent() noexcept;

} // namespace FloatContainment
