// The nesting guard in front of every JSON parse.

#include "platform/JsonSafety.h"
#include <gtest/gtest.h>

using namespace orvantix;

TEST (JsonSafety, NestingIsMeasuredOutsideStringsOnly)
{
    const std::string deep512 = std::string (512, '[') + std::string (512, ']');
    const std::string deep513 = std::string (513, '[') + std::string (513, ']');
    const std::pair<std::string, bool> cases[] = {
        { deep512, true },
        { deep513, false },
        { std::string (513, '{'), false },
        { "[" + std::string (300, '{') + "]", true },
        { R"({"a":")" + std::string (2000, '[') + R"("})", true },
        { R"({"a":"\"", "b":")" + std::string (2000, '[') + R"("})", true },   // an escaped quote does not end the string
        { R"({"a":"\\"})" + std::string (600, '['), false },                   // an escaped backslash does
        { std::string (600, ']') + "[[[", true },
    };
    for (auto& [text, within] : cases)
        EXPECT_EQ (JsonSafety::nestingWithinLimit (text.data(), text.size()), within) << text.substr (0, 40);

    juce::var result;
    EXPECT_EQ (JsonSafety::parse (juce::String (std::string (100000, '[')), result), JsonSafety::ParseResult::tooDeep);
    EXPECT_TRUE (result.isVoid());
    EXPECT_EQ (JsonSafety::parse (R"({"x": [1, {"y": 2}]})", result), JsonSafety::ParseResult::ok);
    EXPECT_EQ ((int) result["x"][1]["y"], 2);
    EXPECT_EQ (JsonSafety::parse ("{nope", result), JsonSafety::ParseResult::malformed);
}

// The parser underneath took the character after a minus sign as a digit without looking, and one at the end of
// the text made it read past the text (found by fuzzing set_mixer documents).
TEST (JsonSafety, AMinusSignMustStartANumber)
{
    const std::pair<const char*, bool> cases[] = {
        { R"({"pan":-)", false },
        { R"({"pan":- )", false },
        { R"({"pan":-&1})", false },
        { R"({"pan":-})", false },
        { R"([1e-])", false },
        { R"({"pan":-0.5,"gain":-3e-2,"n":[-1, - 2]})", true },
        { R"({"name":"-","x":"a-","y":"\"-"})", true }, // inside strings a minus is text
    };
    for (auto& [text, readable] : cases)
    {
        juce::var v;
        EXPECT_EQ (JsonSafety::parse (juce::String (text), v), readable ? JsonSafety::ParseResult::ok : JsonSafety::ParseResult::malformed)
            << text;
        EXPECT_EQ (v.isVoid(), ! readable) << text;
    }
    juce::var v;
    ASSERT_EQ (JsonSafety::parse (R"({"pan":-0.5,"n":[-1, - 2]})", v), JsonSafety::ParseResult::ok);
    EXPECT_DOUBLE_EQ ((double) v["pan"], -0.5);
    EXPECT_EQ ((int) v["n"][1], -2);
}

TEST (JsonSafety, IntegersBeyondSixtyFourBitsAreReadAsTheirSizeNotWrapped)
{
    juce::var v;
    ASSERT_EQ (JsonSafety::parse (R"({"a":100000000000000000000000000000,"b":-9223372036854775809,"c":9223372036854775807,)"
                                  R"("d":"123456789012345678901234567890","e":[18446744073709551616],"f":1.5e30})",
                                  v),
               JsonSafety::ParseResult::ok);
    EXPECT_TRUE (v["a"].isDouble());
    EXPECT_DOUBLE_EQ ((double) v["a"], 1.0e29);
    EXPECT_DOUBLE_EQ ((double) v["b"], -9223372036854775809.0);
    EXPECT_TRUE (v["c"].isInt64());
    EXPECT_EQ ((juce::int64) v["c"], std::numeric_limits<juce::int64>::max());
    EXPECT_EQ (v["d"].toString(), "123456789012345678901234567890"); // text is left alone
    EXPECT_DOUBLE_EQ ((double) v["e"][0], 18446744073709551616.0);
    EXPECT_DOUBLE_EQ ((double) v["f"], 1.5e30);
    EXPECT_EQ (JsonSafety::rawNumberOf (v["a"]), nullptr); // only a top-level requestId keeps its digits
}

TEST (JsonSafety, OnlyTheTopLevelRequestIdKeepsItsDigits)
{
    juce::var v;
    ASSERT_EQ (JsonSafety::parse (R"({"x":{"requestId":99999999999999999999},"requestId":-99999999999999999999})", v),
               JsonSafety::ParseResult::ok);
    ASSERT_NE (JsonSafety::rawNumberOf (v["requestId"]), nullptr);
    EXPECT_EQ (JsonSafety::rawNumberOf (v["requestId"])->digits, "-99999999999999999999");
    EXPECT_EQ (JsonSafety::rawNumberOf (v["x"]["requestId"]), nullptr);
    EXPECT_EQ (JsonSafety::parse (R"({"requestId":99999999999999999999)", v), JsonSafety::ParseResult::malformed);
}

TEST (JsonSafety, WrittenTextUsesOnlyTheEscapesOfJson)
{
    auto* o = new juce::DynamicObject();
    const juce::var value (o);
    o->setProperty ("bell", juce::String ("a") + juce::String::charToString (7) + "b");
    o->setProperty ("backslashA", "\\a"); // a backslash and the letter, which stays an escaped backslash
    o->setProperty ("others", juce::String::charToString (1) + "\t\n" + juce::String::charToString (0x7f));
    EXPECT_EQ (JsonSafety::toJsonText (value), R"({"bell": "a\u0007b", "backslashA": "\\a", "others": "\u0001\t\n\u007f"})");

    // The writer's text parses back to the same value.
    const auto reread = JsonSafety::parseOrVoid (JsonSafety::toJsonText (value));
    EXPECT_EQ (reread["bell"].toString(), value["bell"].toString());
    EXPECT_EQ (reread["backslashA"].toString(), "\\a");
}

// A character beyond U+FFFF is written as a surrogate pair of escapes, by the program's own writer and by
// most clients; it must read back as the one character, so a name written and read again is unchanged.
TEST (JsonSafety, CharactersBeyondTheBasicPlaneSurviveWritingAndReading)
{
    const juce::String guitar = juce::String::fromUTF8 ("\xF0\x9F\x8E\xB8"); // U+1F3B8
    const juce::String planeThirteen = juce::String::fromUTF8 ("\xF3\x99\xA0\xA0"); // U+D9820
    const std::pair<const char*, juce::String> cases[] = {
        { R"({"n":"\ud83c\udfb8 Gtr"})", guitar + " Gtr" },
        { R"({"n":"\uD83C\uDFB8"})", guitar },
        { R"({"n":"a\\ud83c\\udfb8"})", "a\\ud83c\\udfb8" },  // escaped backslashes, not escapes
        { R"({"n":"\"\ud83c\udfb8\""})", "\"" + guitar + "\"" },
        { R"({"n":"\u00e9\u4e2d"})", juce::String::fromUTF8 ("\xC3\xA9\xE4\xB8\xAD") },
    };
    for (auto& [text, expected] : cases)
    {
        juce::var v;
        ASSERT_EQ (JsonSafety::parse (text, v), JsonSafety::ParseResult::ok) << text;
        EXPECT_EQ (v["n"].toString(), expected) << text;
    }

    // A surrogate without its partner (a high one alone, a low one alone, the two in the wrong order) reads as the
    // framework's parser has always read it.
    for (const char* text : { R"({"n":"\ud83c x"})", R"({"n":"\udfb8"})", R"({"n":"\udfb8\ud83c"})", R"({"n":"\ud83c\u0041"})" })
    {
        juce::var v;
        ASSERT_EQ (JsonSafety::parse (text, v), JsonSafety::ParseResult::ok) << text;
        EXPECT_EQ (v["n"].toString(), juce::JSON::parse (juce::String (text))["n"].toString()) << text;
    }

    // Written by the program, read back: the same text.
    for (const auto& name : { guitar, planeThirteen, "plain " + guitar + planeThirteen + " \"x\"\n" })
    {
        auto* obj = new juce::DynamicObject();
        obj->setProperty ("path", name);
        const auto written = JsonSafety::toJsonText (juce::var (obj));
        EXPECT_EQ (JsonSafety::parseOrVoid (written)["path"].toString(), name) << written;
    }

    // Numbers after a joined pair are still read as the wide integers they are.
    juce::var v;
    ASSERT_EQ (JsonSafety::parse (R"({"n":"\ud83c\udfb8","requestId":99999999999999999999})", v), JsonSafety::ParseResult::ok);
    ASSERT_NE (JsonSafety::rawNumberOf (v["requestId"]), nullptr);
    EXPECT_EQ (JsonSafety::rawNumberOf (v["requestId"])->digits, "99999999999999999999");
}
