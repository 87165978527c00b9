// The lenient reading rules shared by control requests and session documents.

#include "control/ControlServer.h"
#include "platform/JsonSafety.h"
#include "platform/LenientJson.h"
#include <gtest/gtest.h>

using namespace orvantix;

TEST (LenientJson, IntegersTruncateTowardZeroAndSaturate)
{
    struct Case
    {
        const char* json;
        juce::int64 asInt64;
        int asInt32;
    };
    // The 32-bit reading saturates instead of keeping the low bits: 4294967300 is 2^32 + 4, which
    // would wrap to 4 but must read as 2147483647. Quoted digits read as their number, while other
    // text, null and an array read as 0.
    const Case cases[] = {
        { "7.9", 7, 7 },
        { "-7.9", -7, -7 },
        { "4294967300", 4294967300LL, 2147483647 },
        { "-4294967300", -4294967300LL, -2147483647 - 1 },
        { "1e999", std::numeric_limits<juce::int64>::max(), 2147483647 },
        { "-1e999", std::numeric_limits<juce::int64>::min(), -2147483647 - 1 },
        { "1e30", std::numeric_limits<juce::int64>::max(), 2147483647 },
        { "\"12\"", 12, 12 },
        { "\"x\"", 0, 0 },
        { "true", 1, 1 },
        { "null", 0, 0 },
        { "[3]", 0, 0 },
    };
    for (const auto& c : cases)
    {
        juce::var v;
        // The text becomes the one element of an array, so the readers below are given v[0], never
        // the document itself.
        ASSERT_EQ (JsonSafety::parse (juce::String ("[") + c.json + "]", v), JsonSafety::ParseResult::ok) << c.json;
        EXPECT_EQ (LenientJson::int64Of (v[0]), c.asInt64) << c.json;
        EXPECT_EQ (LenientJson::int32Of (v[0]), c.asInt32) << c.json;
    }
    // JSON has no spelling for NaN, so it is passed in directly; it reads as 0, not as either
    // limit.
    EXPECT_EQ (LenientJson::int64Of (std::nan ("")), 0);
}

TEST (LenientJson, RequestKeysArePresentEvenWhenNullAndDefaultsApplyOnlyWhenAbsent)
{
    CommandRequest req;
    req.request = JsonSafety::parseOrVoid (R"({"a": null, "n": 5000000000, "t": 3.7, "list": [1, 2], "o": {"x": 1}})");

    EXPECT_TRUE (req.has ("a"));
    // The null under "a" counts as a value and reads as 0, so the default 9 is used just for the
    // absent key.
    EXPECT_EQ (req.integerOr ("a", 9), 0);
    EXPECT_EQ (req.integerOr ("missing", 9), 9);
    EXPECT_EQ (req.textOr ("missing", "editor"), "editor");
    EXPECT_EQ (req.textOr ("a", "editor"), "");
    EXPECT_FALSE (req.flagOr ("a", true));
    EXPECT_EQ (req.integer ("n"), 2147483647);
    EXPECT_EQ (req.integer64 ("n"), 5000000000LL);
    EXPECT_EQ (req.integer ("t"), 3);
    EXPECT_EQ (req.arrayCopy ("list").size(), 2);
    // An object is not taken for a list: the copy is an empty array, not a void value.
    EXPECT_TRUE (req.arrayCopy ("o").isArray());
    EXPECT_EQ (req.arrayCopy ("o").size(), 0);
}
