#pragma once
// The one set of lenient reading rules for JSON from outside (control requests, session documents): a key is
// present when the object has it (a null value counts); text, number and flag are the framework variant's own
// conversions; integers are truncated toward zero and saturate at the ends of their range instead of wrapping,
// with not-a-number as 0. Parse such text with JsonSafety first.

#include <JuceHeader.h>
#include <cmath>
#include <cstdint>
#include <limits>

namespace orvantix::LenientJson
{
// The object behind a value, or nullptr when the value is not a JSON object.
inline juce::DynamicObject* object (const juce::var& v) noexcept
{
    return v.isObject() ? v.getDynamicObject() : nullptr;
}

inline bool has (const juce::DynamicObject& o, const juce::Identifier& key) { return o.hasProperty (key); }
inline const juce::var& get (const juce::DynamicObject& o, const juce::Identifier& key) { return o.getProperty (key); }

inline juce::String text (const juce::var& v) { return v.toString(); }
inline double number (const juce::var& v) noexcept { return static_cast<double> (v); }
inline float asFloat (const juce::var& v) noexcept { return static_cast<float> (static_cast<double> (v)); }
inline bool flag (const juce::var& v) noexcept { return static_cast<bool> (v); }

inline bool finite (double x) noexcept { return std::isfinite (x); }
inline bool finite (float x) noexcept { return std::isfinite (x); }

// Truncation toward zero, saturating at the ends of the range, not-a-number as 0.
inline std::int64_t saturateToInt64 (double d) noexcept
{
    if (std::isnan (d)) return 0;
    if (d >= 9223372036854775807.0) return std::numeric_limits<std::int64_t>::max();
    if (d <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t> (d);
}

inline std::int32_t saturateToInt32 (std::int64_t x) noexcept
{
    if (x > std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
    if (x < std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t> (x);
}

inline std::int64_t int64Of (const juce::var& v) noexcept
{
    if (v.isInt() || v.isInt64() || v.isBool()) return static_cast<juce::int64> (v);
    if (v.isString()) return v.toString().getLargeIntValue();
    return saturateToInt64 (static_cast<double> (v));
}

inline std::int32_t int32Of (const juce::var& v) noexcept { return saturateToInt32 (int64Of (v)); }

// A finite value above zero is kept; anything else becomes 0.
inline double notNegative (double d) noexcept { return (std::isfinite (d) && d > 0.0) ? d : 0.0; }

template <typename T>
inline T clampTo (T v, T lo, T hi) noexcept { return v < lo ? lo : (hi < v ? hi : v); }
} // namespace orvantix::LenientJson
