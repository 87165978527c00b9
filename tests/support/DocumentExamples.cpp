// The example blocks of the documents under docs/: read from the text, and compared with the program's replies.
#include "support/DocumentExamples.h"

#include <gtest/gtest.h>

namespace orvantix::test
{
// Walks the lines once, gathering text in pending until the bracket depth is back at zero;
// finished texts are taken as request and reply by turns. A request written as `{"a": [` and then
// `1]}` takes the depth to 2 and back to 0, so both lines become one text.
std::vector<DocumentExchange> documentedExchanges (const juce::StringArray& documentLines)
{
    std::vector<DocumentExchange> exchanges;
    bool inBlock = false;
    juce::String pending;
    int depth = 0;
    for (const auto& line : documentLines)
    {
        if (! inBlock)
        {
            inBlock = line.trim() == "```protocol";
            continue;
        }
        if (line.trim() == "```")
        {
            inBlock = false;
            EXPECT_TRUE (pending.isEmpty()) << "a block ends inside a request: " << pending;
            continue;
        }
        pending << line << "\n";
        // Brackets inside strings must not count, and an escaped quote must not end a string.
        // These flags start afresh on each line, since a JSON string cannot hold a raw line break,
        // while depth carries over.
        bool quoted = false, escaped = false;
        for (auto c : line)
        {
            if (quoted)
            {
                if (escaped) escaped = false;
                else if (c == '\\') escaped = true;
                else if (c == '"') quoted = false;
                continue;
            }
            if (c == '"') quoted = true;
            else if (c == '{' || c == '[') ++depth;
            else if (c == '}' || c == ']') --depth;
        }
        if (depth != 0)
            continue;
        // An entry whose reply is still empty is waiting for one, so this text completes it;
        // otherwise the text opens a new entry.
        if (exchanges.empty() || exchanges.back().reply.isNotEmpty())
            exchanges.push_back ({ pending.trim(), {} });
        else
            exchanges.back().reply = pending.trim();
        pending.clear();
    }
    return exchanges;
}

namespace
{
// The markers begin with a control character, which JSON text may hold only in escaped form, so
// ordinary document words do not collide with them. The literal is split because an `a` straight
// after \x01 would be read as part of the hex escape.
const juce::String anyValue ("\x01" "any");
const juce::Identifier moreKeys ("\x01" "more");
} // namespace

juce::var documentedReply (const juce::String& text)
{
    juce::String json;
    bool quoted = false, escaped = false;
    for (int i = 0; i < text.length(); ++i)
    {
        const auto c = text[i];
        if (quoted)
        {
            json << c;
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') quoted = false;
            continue;
        }
        if (c == '"')
            quoted = true;
        if (text.substring (i, i + 3) != "...")
        {
            json << c;
            continue;
        }
        i += 2;
        // After a colon the dots take the place of a value; elsewhere they take the place of a
        // key, which needs a value of its own to parse.
        const auto before = json.trimEnd().getLastCharacter();
        if (before == ':')
            json << "\"\\u0001any\"";
        else
            json << "\"\\u0001more\": true";
    }
    return juce::JSON::parse (json);
}

// Goes depth first and stops at the first difference, extending the path on the way down, as in
// `reply.items[0].name`.
juce::String differenceFrom (const juce::var& expected, const juce::var& actual, const juce::String& path)
{
    if (expected.isString() && expected.toString() == anyValue)
        return {};
    auto show = [&] { return path + ": expected " + juce::JSON::toString (expected, true) + ", got " + juce::JSON::toString (actual, true); };
    if (auto* e = expected.getDynamicObject())
    {
        auto* a = actual.getDynamicObject();
        if (a == nullptr)
            return show();
        for (const auto& p : e->getProperties())
        {
            if (p.name == moreKeys)
                continue;
            // Tested before descending, so a key documented as `"key": ...` may hold anything but
            // must be present.
            if (! a->hasProperty (p.name))
                return path + "." + p.name.toString() + ": missing";
            if (auto d = differenceFrom (p.value, a->getProperty (p.name), path + "." + p.name.toString()); d.isNotEmpty())
                return d;
        }
        if (! e->hasProperty (moreKeys))
            for (const auto& p : a->getProperties())
                if (! e->hasProperty (p.name))
                    return path + "." + p.name.toString() + ": not in the document";
        return {};
    }
    if (auto* e = expected.getArray())
    {
        auto* a = actual.getArray();
        if (a == nullptr || a->size() != e->size())
            return show();
        for (int i = 0; i < e->size(); ++i)
            if (auto d = differenceFrom (e->getReference (i), a->getReference (i), path + "[" + juce::String (i) + "]"); d.isNotEmpty())
                return d;
        return {};
    }
    // Numbers compare by value whatever their stored type, so 3 matches 3.0. A bool matches only a
    // bool, so true does not match 1.
    const bool numbers = (expected.isInt() || expected.isInt64() || expected.isDouble()) && (actual.isInt() || actual.isInt64() || actual.isDouble());
    if (numbers ? (double) expected == (double) actual : (expected.isBool() == actual.isBool() && expected == actual))
        return {};
    return show();
}

void expectDocumentedReplies (RunningHost& host, const std::vector<DocumentExchange>& exchanges)
{
    for (const auto& exchange : exchanges)
    {
        const auto request = juce::JSON::parse (exchange.request);
        ASSERT_TRUE (request.isObject()) << "not JSON: " << exchange.request;
        const auto expected = documentedReply (exchange.reply);
        ASSERT_TRUE (expected.isObject()) << "the documented reply is not JSON: " << exchange.reply;
        // Written back on one line, because the document may spread a request over several.
        const auto reply = host.send (juce::JSON::toString (request, true).toStdString());
        ASSERT_TRUE (reply.isObject()) << "no reply to " << exchange.request;
        EXPECT_EQ (differenceFrom (expected, reply, "reply"), "") << exchange.request << "\n" << juce::JSON::toString (reply, true);
    }
}
} // namespace orvantix::test
