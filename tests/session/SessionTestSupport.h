#pragma once
// Fixture loading and small document builders shared by the session tests.

#include <JuceHeader.h>
#include <gtest/gtest.h>

namespace orvantix::test
{
inline juce::var loadSessionFixture (const char* name)
{
    auto file = juce::File (ORVANTIX_SOURCE_DIR).getChildFile ("tests/session/fixtures").getChildFile (name);
    auto parsed = juce::JSON::parse (file.loadFileAsString());
    EXPECT_FALSE (parsed.isVoid()) << "fixture " << name << " did not parse";
    return parsed;
}

inline juce::var json (const char* text)
{
    juce::var v;
    if (juce::JSON::parse (juce::String::fromUTF8 (text), v).wasOk())
        return v;
    v = juce::JSON::fromString (juce::String::fromUTF8 (text));   // a bare value such as 3
    EXPECT_FALSE (v.isVoid()) << text;
    return v;
}

inline juce::var object() { return juce::var (new juce::DynamicObject()); }

inline juce::var withProperty (juce::var o, const char* key, juce::var value)
{
    o.getDynamicObject()->setProperty (key, std::move (value));
    return o;
}

// An array of n copies made by `make(i)`.
template <typename Make>
juce::var arrayOf (int n, Make make)
{
    juce::Array<juce::var> a;
    for (int i = 0; i < n; ++i)
        a.add (make (i));
    return juce::var (a);
}
} // namespace orvantix::test
