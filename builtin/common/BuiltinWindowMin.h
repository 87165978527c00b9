#pragma once
// Running minimum over the most recent values (a monotonic queue over a fixed ring). push runs on
// the audio thread; prepare sizes the ring on the message thread.

#include <cstddef>
#include <vector>

class BuiltinWindowMin
{
public:
    /** Sizes for windows of up to `maxWindow` values and clears; message thread only. */
    void prepare (int maxWindow)
    {
        capacity = maxWindow < 1 ? 1 : maxWindow;
        values.assign ((size_t) capacity, 0.0f);
        stamps.assign ((size_t) capacity, 0);
        clear();
    }

    void clear() noexcept
    {
        head = count = 0;
        now = 0;
    }

    /** Adds a value and returns the minimum of the last `window` values (held to 1..capacity).
        The queue always covers the largest window, so a window that grows between calls still
        sees every value it spans. No allocation, no locks. */
    inline float push (float value, int window) noexcept
    {
        if (capacity == 0)
            return value;
        window = window > capacity ? capacity : (window < 1 ? 1 : window);

        ++now;
        while (count > 0 && values[(size_t) slot (count - 1)] >= value)
            --count;
        if (count > 0 && stamps[(size_t) head] <= now - capacity)
        {
            head = head + 1 == capacity ? 0 : head + 1;
            --count;
        }
        values[(size_t) slot (count)] = value;
        stamps[(size_t) slot (count)] = now;
        ++count;

        // Values rise and stamps rise from front to back: the window's minimum is the first entry
        // whose stamp lies inside it.
        int lo = 0, hi = count - 1;
        while (lo < hi)
        {
            const int mid = (lo + hi) / 2;
            if (stamps[(size_t) slot (mid)] > now - window)
                hi = mid;
            else
                lo = mid + 1;
        }
        return values[(size_t) slot (lo)];
    }

private:
    int slot (int k) const noexcept
    {
        const int s = head + k;
        return s >= capacity ? s - capacity : s;
    }

    std::vector<float> values;
    std::vector<long long> stamps;
    int capacity = 0, head = 0, count = 0;
    long long now = 0;
};
