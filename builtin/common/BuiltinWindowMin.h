#pragma once
// Running minimum over the last W values (monotonic queue over a fixed ring). push runs on the
// audio thread; prepare sizes the ring on the message thread.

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

    /** Adds a value and returns the minimum of the last `window` values (clamped to 1..capacity);
        no allocation, no locks. */
    inline float push (float value, int window) noexcept
    {
        if (capacity == 0)
            return value;
        if (window > capacity)
            window = capacity;
        if (window < 1)
            window = 1;

        ++now;
        while (count > 0 && values[(size_t) back()] >= value)
            --count;
        while (count > 0 && stamps[(size_t) head] <= now - window)
        {
            head = head + 1 == capacity ? 0 : head + 1;
            --count;
        }
        if (count == capacity) // only reachable when the window shrank; drop the oldest
        {
            head = head + 1 == capacity ? 0 : head + 1;
            --count;
        }
        const int slot = (head + count) % capacity;
        values[(size_t) slot] = value;
        stamps[(size_t) slot] = now;
        ++count;
        return values[(size_t) head];
    }

private:
    int back() const noexcept { return (head + count - 1) % capacity; }

    std::vector<float> values;
    std::vector<long long> stamps;
    int capacity = 0, head = 0, count = 0;
    long long now = 0;
};
