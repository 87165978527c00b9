/*
 * Finds character boundaries with ICU's break iterator and trims by code points decoded by hand.
 * Counting and cutting share one boundary walk and differ in the visitor they pass: one runs to
 * the end, the other stops at the wanted character. Offsets are in bytes, so a cut can be taken
 * straight from the input.
 */
#include "corvelle/Graphemes.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/utext.h>

#include <algorithm>
#include <memory>

namespace corvelle
{
namespace
{

// Runs `visit` on every boundary after the start of the text, in byte offsets, until it returns false.
template <typename Visitor>
void forEachBoundary (std::string_view text, Visitor&& visit)
{
    if (text.empty())
        return;

    UErrorCode status = U_ZERO_ERROR;
    // Kept per thread because creating an iterator is costly, and because it holds the text being
    // walked and so cannot be shared between threads.
    thread_local std::unique_ptr<icu::BreakIterator> iterator (
        icu::BreakIterator::createCharacterInstance (icu::Locale::getRoot(), status));
    if (iterator == nullptr)
        return;

    UText* utext = utext_openUTF8 (nullptr, text.data(), static_cast<int64_t> (text.size()), &status);
    iterator->setText (utext, status);
    if (U_SUCCESS (status))
    {
        // first() sits at offset 0, which is skipped; each offset visited is thus the end of a
        // character.
        iterator->first();
        for (auto boundary = iterator->next(); boundary != icu::BreakIterator::DONE; boundary = iterator->next())
            if (! visit (static_cast<std::size_t> (boundary)))
                break;
    }
    // The iterator keeps its own shallow clone of the UText, so closing ours here is safe.
    utext_close (utext);
}

bool isTrimmed (UChar32 c)
{
    // These are control characters by general category, so the separator test below would miss
    // them.
    if ((c >= 0x09 && c <= 0x0D) || c == 0x85)
        return true;
    const auto type = u_charType (c);
    return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::size_t sequenceLength (unsigned char lead)
{
    if (lead < 0x80) return 1;
    if ((lead >> 5) == 0x06) return 2;
    if ((lead >> 4) == 0x0E) return 3;
    if ((lead >> 3) == 0x1E) return 4;
    return 1;
}

// The code point starting at `at`; `length` receives its size in bytes.
UChar32 decodeAt (std::string_view text, std::size_t at, std::size_t& length)
{
    const auto lead = static_cast<unsigned char> (text[at]);
    length = std::min (sequenceLength (lead), text.size() - at);
    if (length == 1)
        return lead;
    // The mask keeps the lead byte's payload: for E2 80 A6 it is 0x7F >> 3 = 0x0F, giving 2, then
    // 0x80, then 0x2026.
    UChar32 c = lead & (0x7F >> length);
    for (std::size_t i = 1; i < length; ++i)
        c = (c << 6) | (static_cast<unsigned char> (text[at + i]) & 0x3F);
    return c;
}

} // namespace

std::size_t graphemeCount (std::string_view text)
{
    std::size_t count = 0;
    forEachBoundary (text, [&count] (std::size_t) { ++count; return true; });
    return count;
}

std::string firstGraphemes (std::string_view text, std::size_t count)
{
    std::size_t end = 0, seen = 0;
    // The visitor moves `end` before it tests the count, so a count of 0 would still keep one
    // character.
    if (count > 0)
        forEachBoundary (text, [&] (std::size_t boundary) { end = boundary; return ++seen < count; });
    return std::string (text.substr (0, end));
}

std::string trimWhitespaceAndNewlines (std::string_view text)
{
    std::size_t begin = 0, length = 0;
    while (begin < text.size() && isTrimmed (decodeAt (text, begin, length)))
        begin += length;

    std::size_t end = text.size();
    while (end > begin)
    {
        auto start = end - 1;
        // Continuation bytes have the form 10xxxxxx; stepping back over them finds the lead byte
        // of the last code point.
        while (start > begin && (static_cast<unsigned char> (text[start]) & 0xC0) == 0x80)
            --start;
        if (! isTrimmed (decodeAt (text, start, length)))
            break;
        end = start;
    }
    return std::string (text.substr (begin, end - begin));
}

} // namespace corvelle
