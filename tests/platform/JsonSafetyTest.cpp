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
