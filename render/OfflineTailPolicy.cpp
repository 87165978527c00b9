/*
 * Scans a rendered buffer from its nominal end for the last loud frame and shortens the buffer to
 * just after it. A frame is as loud as its loudest channel, so one sounding channel keeps the
 * tail.
 */
#include "render/OfflineTailPolicy.h"

#include <algorithm>
#include <cmath>

namespace OfflineTailPolicy
{
namespace
{
float frameLevel (const juce::AudioBuffer<float>& buffer, int64_t frame) noexcept
{
    float level = 0.0f;
    for (int c = 0; c < buffer.getNumChannels(); ++c)
    {
        const float m = std::abs (buffer.getReadPointer (c)[frame]);
        if (std::isfinite (m) && m >= 1.0e-20f)
            level = std::max (level, m);
    }
    return level;
}
} // namespace

Trim trimToTail (juce::AudioBuffer<float>& buffer, int64_t nominal, int64_t maxTail, float level, int quiet)
{
    const int64_t frames = buffer.getNumSamples();
    if (frames <= 0 || buffer.getNumChannels() <= 0)
        return { std::max<int64_t> (0, std::min (nominal, frames)), false };

    nominal = std::clamp<int64_t> (nominal, 0, frames);
    const int64_t end = std::min (frames, nominal + std::max<int64_t> (maxTail, 0));

    Trim trim { nominal, false };
    bool sounding = false;
    int quietRun = 0;
    int64_t i = nominal;
    for (; i < end; ++i)
    {
        // Quiet frames count only after a first loud one, so silence right after nominal does not
        // stop the scan before a late echo.
        if (frameLevel (buffer, i) >= level)
        {
            trim.keep = i + 1;
            quietRun = 0;
            sounding = true;
        }
        else if (sounding && ++quietRun >= quiet)
            break;
    }
    // The limit came before a full quiet run: with nominal 100, end 150, quiet 64 and the last
    // loud frame at 120, all 150 frames stay.
    if (sounding && i >= end)
    {
        trim.keep = end;
        trim.truncated = true;
    }
    if (trim.keep < frames)
        buffer.setSize (buffer.getNumChannels(), (int) trim.keep, true, false, true);
    return trim;
}

} // namespace OfflineTailPolicy
