/*
 * Cuts a byte stream into newline-ended lines, keeping an unfinished line in partial between feed
 * calls, so a read may end anywhere. Each newline yields one Line, blank and oversized ones
 * included, so results keep the input's order.
 */
#include "control/JsonLineFramer.h"

namespace orvantix
{

void JsonLineFramer::feed (const char* data, size_t size, std::vector<Line>& out)
{
    for (size_t i = 0; i < size; ++i)
    {
        const char c = data[i];

        // Dropped wherever it occurs, not just before a newline, and never counted toward the size
        // limit.
        if (c == '\r')
            continue;

        if (c == '\n')
        {
            Line line;
            if (discarding)
            {
                line.tooLarge = true;
                discarding = false;
            }
            else
            {
                size_t begin = 0, end = partial.size();
                while (begin < end && (partial[begin] == ' ' || partial[begin] == '\t'))
                    ++begin;
                while (end > begin && (partial[end - 1] == ' ' || partial[end - 1] == '\t'))
                    --end;

                if (begin == end)
                    line.empty = true;
                else
                {
                    line.text.assign (partial, begin, end - begin);
                    // A long line is not checked here, and invalidUtf8 then stays false, so that
                    // flag means nothing until utf8Unchecked has been looked at.
                    line.utf8Unchecked = line.text.size() >= uncheckedFromBytes;
                    line.invalidUtf8 = ! line.utf8Unchecked && ! isValidUtf8 (line.text);
                }
            }
            partial.clear();
            out.push_back (std::move (line));
            continue;
        }

        if (discarding)
            continue;

        // With a limit of 4, a fifth byte starts discarding; outer blanks count, since trimming
        // comes later.
        if (partial.size() < maxLineBytes)
            partial.push_back (c);
        else
        {
            discarding = true;
            // The swap gives up the buffer's memory, which clear() need not do.
            std::string().swap (partial);
        }
    }
}

void JsonLineFramer::reset()
{
    std::string().swap (partial);
    discarding = false;
}

bool JsonLineFramer::isValidUtf8 (const std::string& bytes)
{
    const auto* s = reinterpret_cast<const unsigned char*> (bytes.data());
    const size_t n = bytes.size();

    for (size_t i = 0; i < n;)
    {
        const unsigned char lead = s[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        size_t continuation;
        if ((lead & 0xE0) == 0xC0)
            continuation = 1;
        else if ((lead & 0xF0) == 0xE0)
            continuation = 2;
        else if ((lead & 0xF8) == 0xF0)
            continuation = 3;
        else
            return false;

        if (lead == 0xC0 || lead == 0xC1 || lead > 0xF4)
            return false;
        // A two-byte lead at i = 4 with n = 5 gives 5 >= 5: the sequence is cut off.
        if (i + continuation >= n)
            return false;

        for (size_t k = 1; k <= continuation; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return false;

        // Rejects overlong forms: E0 9F BF would encode U+07FF, which fits in two bytes.
        if (lead == 0xE0 && s[i + 1] < 0xA0)
            return false;
        if (lead == 0xF0 && s[i + 1] < 0x90)
            return false;

        i += continuation + 1;
    }
    return true;
}

} // namespace orvantix
