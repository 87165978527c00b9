/*
 * Builds one stereo delay line for each amount above 0 of a track's input, feed and sends, and
 * finds it again through index tables that hold -1 where there is no delay. In-place delaying and
 * adding into another buffer share one loop and differ only in where the delayed samples land.
 * That loop also notes how much signal is still to play out. Settling must follow each block of a
 * track, after its lines have run, since it empties those that did not run.
 */
#include "mix/PathDelays.h"

#include <cstring>

void PathDelay::prepare (int delaySamples)
{
    amount = juce::jmax (1, delaySamples);
    // Read before write: a line of amount + 1 samples gives back the sample written `amount` writes ago.
    for (auto& line : lines)
        line.prepare (amount + 1);
    tail = 0;
    written = false;
}

template <typename Out>
void PathDelay::run (const juce::AudioBuffer<float>& from, int n, float gain, Out&& out) noexcept
{
    if (n < 1 || from.getNumChannels() < 1 || lines[0].empty())
        return;
    bool signal = false;
    for (int ch = 0; ch < 2; ++ch)
    {
        // A mono source feeds both lines from channel 0.
        const float* in = from.getReadPointer (juce::jmin (ch, from.getNumChannels() - 1));
        auto& line = lines[ch];
        for (int k = 0; k < n; ++k)
        {
            const float x = in[k] * gain;
            signal = signal || x != 0.0f;
            const float y = line.at (amount);
            // The gained sample is stored, so a later gain change does not touch what is already
            // in the line.
            line.write (x);
            out (ch, k, y);
        }
    }
    written = true;
    // Lasts until the next settle, whereas written lasts until the next clear: one tells whether
    // the line took part in this block, the other whether there is anything to zero.
    ran = true;
    tail = signal ? amount : juce::jmax (0, tail - n);
}

void PathDelay::process (juce::AudioBuffer<float>& buffer, int n) noexcept
{
    const bool stereo = buffer.getNumChannels() > 1;
    float* left = buffer.getNumChannels() > 0 ? buffer.getWritePointer (0) : nullptr;
    float* right = stereo ? buffer.getWritePointer (1) : nullptr;
    // The right line reads channel 0 again for a mono buffer, so it must not see channel 0 already delayed.
    if (! stereo)
    {
        run (buffer, n, 1.0f, [&] (int ch, int k, float y) noexcept { if (ch == 0) left[k] = y; });
        return;
    }
    run (buffer, n, 1.0f, [&] (int ch, int k, float y) noexcept { (ch == 0 ? left : right)[k] = y; });
}

void PathDelay::addDelayed (const juce::AudioBuffer<float>& from, juce::AudioBuffer<float>& into, int n, float gain) noexcept
{
    if (into.getNumChannels() < 2)
        return;
    float* target[2] = { into.getWritePointer (0), into.getWritePointer (1) };
    run (from, n, gain, [&] (int ch, int k, float y) noexcept { target[ch][k] += y; });
}

void PathDelay::settle() noexcept
{
    // The flag is reset below, so a second settle without a run in between would empty the line.
    if (! ran)
        clear();
    ran = false;
}

void PathDelay::clear() noexcept
{
    // Lines that stay unused are settled after every block too; this spares them zeroing their
    // memory each time.
    if (! written)
        return;
    for (auto& line : lines)
        line.clear();
    tail = 0;
    written = false;
}

bool PathDelays::Amounts::any() const noexcept
{
    for (int t = 0; t < tracks; ++t)
    {
        if (input[t] > 0 || feed[t] > 0)
            return true;
        for (int i = 0; i < sends; ++i)
            if (send[t][i] > 0)
                return true;
    }
    return false;
}

bool PathDelays::Amounts::operator== (const Amounts& other) const noexcept
{
    // The arrays hold plain 32-bit integers without padding, so equal bytes mean equal amounts.
    return std::memcmp (input, other.input, sizeof (input)) == 0 && std::memcmp (feed, other.feed, sizeof (feed)) == 0
        && std::memcmp (send, other.send, sizeof (send)) == 0;
}

PathDelays::PathDelays (const Amounts& a) : amounts (a)
{
    int count = 0;
    // Hands out line numbers in the order visited: input 0, feed 64, sends 0 and 32 on the first
    // track become -1, 0, -1 and 1.
    auto take = [&] (int32_t amount) { return (int16_t) (amount > 0 ? count++ : -1); };
    for (int t = 0; t < tracks; ++t)
    {
        inputLine[t] = take (a.input[t]);
        feedLine[t] = take (a.feed[t]);
        for (int i = 0; i < sends; ++i)
            sendLine[t][i] = take (a.send[t][i]);
    }
    // Sized once, after the count is known. The vector does not change size again, so the pointers
    // that input, feed and send return stay valid as long as the set lives.
    lines.resize ((size_t) count);
    for (int t = 0; t < tracks; ++t)
    {
        if (inputLine[t] >= 0) lines[(size_t) inputLine[t]].prepare (a.input[t]);
        if (feedLine[t] >= 0) lines[(size_t) feedLine[t]].prepare (a.feed[t]);
        for (int i = 0; i < sends; ++i)
            if (sendLine[t][i] >= 0)
                lines[(size_t) sendLine[t][i]].prepare (a.send[t][i]);
    }
}

// Visits only the lines that exist; a track out of range or without delays calls fn for nothing.
template <typename Fn>
void PathDelays::forEachOf (int t, Fn&& fn) noexcept
{
    if (t < 0 || t >= tracks)
        return;
    for (auto* d : { input (t), feed (t) })
        if (d != nullptr)
            fn (*d);
    for (int i = 0; i < sends; ++i)
        if (auto* d = send (t, i))
            fn (*d);
}

bool PathDelays::pending (int t) noexcept
{
    bool any = false;
    forEachOf (t, [&] (PathDelay& d) noexcept { any = any || d.pending(); });
    return any;
}

void PathDelays::clearTrack (int t) noexcept
{
    forEachOf (t, [] (PathDelay& d) noexcept { d.clear(); });
}

void PathDelays::settleTrack (int t) noexcept
{
    forEachOf (t, [] (PathDelay& d) noexcept { d.settle(); });
}

void PathDelays::clear() noexcept
{
    for (auto& line : lines)
        line.clear();
}
