// Drives the real corvelle binary: arguments, standard input, its one answer line and exit status.
// Chats that reach generation run the same program built with the deterministic test double as its
// model layer, since the shipped one has no model on this platform.

#include "RunProgram.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace
{

using nlohmann::json;

// Exit status and parsed answer of one run. Tests compare the line as JSON, so key order and the
// style of escaping do not matter to them.
struct Answer
{
    int status = -1;
    json line;
};

// Runs a corvelle program and insists on the contract every run keeps: one JSON object on one line,
// no stderr.
Answer runProgram (const std::string& program, const std::vector<std::string>& arguments, const std::string& input)
{
    const auto run = corvelle::test::runProgram (program, arguments, input);
    EXPECT_EQ (run.standardError, "");
    const auto& out = run.standardOutput;
    // Emptiness needs its own check: for an empty output find gives npos and size() - 1 wraps
    // round to the same value, so the one-line check below would pass.
    EXPECT_FALSE (out.empty());
    EXPECT_EQ (out.find ('\n'), out.size() - 1) << "not exactly one line: " << out;
    Answer answer;
    answer.status = run.exitStatus;
    // With exceptions switched off, malformed text becomes a discarded value, which is not an
    // object, so the check below fails with the raw output in its message.
    answer.line = json::parse (out, nullptr, false);
    EXPECT_TRUE (answer.line.is_object()) << out;
    return answer;
}

Answer runCorvelle (const std::vector<std::string>& arguments, const std::string& input = {})
{
    return runProgram (CORVELLE_PATH, arguments, input);
}

// For cases that must get past the availability check, where runCorvelle would end in the no-model
// error.
Answer runWithDeterministicModel (const std::vector<std::string>& arguments, const std::string& input = {})
{
    return runProgram (CORVELLE_DETERMINISTIC_PATH, arguments, input);
}

const std::string noModelText = "This system has no on-device language model.";
const json noModelAvailability = { { "available", false }, { "reason", noModelText } };

// Takes the command in as it was given: by the time the texts are compared, the JSON parser has
// undone the program's escaping of quotes, backslashes, tabs and line breaks.
std::string unknownCommand (const std::string& command)
{
    return "unknown command: " + command + " (expected 'availability' or 'chat')";
}

// Command names match by exact case, no argument at all means availability, and arguments after
// the first are ignored. An empty argument still counts as a command, so it is refused, with two
// spaces in a row where its name would stand.
TEST (CorvelleProgram, ChoosesTheCommandFromTheFirstArgumentExactly)
{
    struct Case
    {
        std::vector<std::string> arguments;
        json expected;
        int status;
    };
    const Case cases[] = {
        { {}, noModelAvailability, 0 },
        { { "availability" }, noModelAvailability, 0 },
        { { "availability", "chat" }, noModelAvailability, 0 },
        { { "Chat" }, { { "error", unknownCommand ("Chat") } }, 1 },
        { { "AVAILABILITY" }, { { "error", unknownCommand ("AVAILABILITY") } }, 1 },
        { { "" }, { { "error", "unknown command:  (expected 'availability' or 'chat')" } }, 1 },
        { { "say \"hi\" \\ back\\" }, { { "error", unknownCommand ("say \"hi\" \\ back\\") } }, 1 },
        { { "tab\there\nnewline" }, { { "error", unknownCommand ("tab\there\nnewline") } }, 1 },
    };
    for (const auto& c : cases)
    {
        // The first case has no arguments, so its label must not index the list.
        SCOPED_TRACE (c.arguments.empty() ? "(no argument)" : c.arguments[0]);
        const auto answer = runCorvelle (c.arguments);
        EXPECT_EQ (answer.line, c.expected);
        EXPECT_EQ (answer.status, c.status);
    }
}

TEST (CorvelleProgram, HasNoModelOnThisPlatformAndAnswersNoChatInItsPlace)
{
    const std::string hello = R"({"messages":[{"role":"user","content":"hello"}]})";
    // The unavailability comes before the request's lack of user content, as on a machine whose model
    // is switched off.
    for (const auto& request : { hello, std::string (R"({"messages":[]})") })
    {
        SCOPED_TRACE (request);
        const auto chat = runCorvelle ({ "chat" }, request);
        // The extra parentheses keep the preprocessor from taking the comma inside the braces as a
        // separator of macro arguments.
        EXPECT_EQ (chat.line, (json { { "error", noModelText } }));
        EXPECT_EQ (chat.status, 1);
    }
    // A request that cannot be read is still refused as such first.
    const auto invalid = runCorvelle ({ "chat" }, "hello");
    EXPECT_EQ (invalid.status, 1);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test. A missing error key gives an empty string and so fails it too.
    EXPECT_EQ (invalid.line.value ("error", "").rfind ("invalid chat request JSON: ", 0), 0u) << invalid.line.dump();
}

TEST (CorvelleProgram, AnAnswerThatIsNotUtf8BecomesTheFixedEncodingError)
{
    // Runs without the wrapper because exact bytes are compared. The byte 0xFF cannot occur in
    // UTF-8, and the unknown-command text would carry it into the answer, so a fixed text without
    // the input has to take its place.
    const auto run = corvelle::test::runProgram (CORVELLE_PATH, { "bad\xff" }, {});
    EXPECT_EQ (run.standardOutput, "{\"error\":\"failed to encode response\"}\n");
    EXPECT_EQ (run.exitStatus, 1);
}

TEST (CorvelleProgram, RefusesChatRequestsBeforeGeneration)
{
    const std::string invalid = "invalid chat request JSON: ";
    struct Case
    {
        const char* name;
        std::string input;
        std::string errorStart; // the whole error text, or its fixed start for decoder failures
        bool wholeText;
    };
    // Zero bytes of input have a text of their own, while a blank line already reaches the decoder
    // and fails there. The last two requests decode, but a blank user message, a system message
    // and an assistant message without content leave no turn to answer.
    const Case cases[] = {
        { "empty stdin", "", "empty chat request on stdin", true },
        { "blank stdin", " \n", invalid, false },
        { "not JSON", "hello", invalid, false },
        { "not an object", "[1,2]", invalid, false },
        { "missing messages", R"({"maxTokens":100})", invalid, false },
        { "null messages", R"({"messages":null})", invalid, false },
        { "messages not an array", R"({"messages":{"role":"user"}})", invalid, false },
        { "message without role", R"({"messages":[{"content":"hi"}]})", invalid, false },
        { "role as a number", R"({"messages":[{"role":1,"content":"hi"}]})", invalid, false },
        { "content as a number", R"({"messages":[{"role":"user","content":42}]})", invalid, false },
        { "maxTokens not an integer", R"({"messages":[{"role":"user","content":"hi"}],"maxTokens":12.5})", invalid, false },
        { "maxTokens as a string", R"({"messages":[{"role":"user","content":"hi"}],"maxTokens":"100"})", invalid, false },
        { "temperature as a string", R"({"messages":[{"role":"user","content":"hi"}],"temperature":"hot"})", invalid, false },
        { "instructions as a number", R"({"messages":[{"role":"user","content":"hi"}],"instructions":3})", invalid, false },
        { "no messages", R"({"messages":[]})", "no user content in chat request", true },
        { "only blank and system messages",
          R"({"messages":[{"role":"user","content":" \n\t"},{"role":"system","content":"be brief"},{"role":"assistant"}]})",
          "no user content in chat request", true },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // An available model is needed here: the shipped program reports its missing model before
        // it looks for user content, which would hide the last two cases.
        const auto answer = runWithDeterministicModel ({ "chat" }, c.input);
        EXPECT_EQ (answer.status, 1);
        // Reading the text below relies on the key, so a failure here ends the whole test and the
        // remaining cases do not run.
        ASSERT_TRUE (answer.line.contains ("error"));
        ASSERT_EQ (answer.line.size(), 1u);
        const auto error = answer.line["error"].get<std::string>();
        if (c.wholeText)
            EXPECT_EQ (error, c.errorStart);
        else
            EXPECT_TRUE (error.rfind (c.errorStart, 0) == 0 && error.size() > c.errorStart.size()) << error;
    }
}

// Follows one chat from end to end. The system message goes to the instructions and so is absent
// from the reply; the user text is trimmed, labelled "User: " in the prompt, and restated by the
// test double without that label. A null temperature counts as unset and an unknown key is
// ignored.
TEST (CorvelleProgram, AnswersAChatWithContentAndStop)
{
    const json request = {
        { "messages", { { { "role", "system" }, { "content", "Be brief." } },
                        { { "role", "user" }, { "content", "  Which key is this song in? \"A\" \\ minor  " } } } },
        { "temperature", nullptr },
        { "unknownKey", 1 },
    };
    // Arguments after the command are ignored.
    const auto answer = runWithDeterministicModel ({ "chat", "--ignored" }, request.dump());
    EXPECT_EQ (answer.status, 0);
    EXPECT_EQ (answer.line.size(), 2u);
    EXPECT_EQ (answer.line.value ("finishReason", ""), "stop");
    EXPECT_EQ (answer.line.value ("content", ""), "You said: Which key is this song in? \"A\" \\ minor");
}

TEST (CorvelleProgram, GeneratedAnswerIsHeldToTheResponseTokenLimit)
{
    std::string words;
    // Trimmed, this is 9999 characters, which fits the prompt budget whole and gives 3999 tokens,
    // far above the largest limit tested. The reply is therefore cut by the token limit and not by
    // running out of text.
    for (int i = 0; i < 2000; ++i)
        words += "word ";
    // A run of white space and a run of other characters are one token each.
    auto tokensOf = [] (const std::string& text) {
        // Counts the positions where a run starts: "You said: word" has five, three of words and
        // two of blanks. Testing for the space alone is enough because the text holds no other
        // white space.
        int tokens = 0;
        for (std::size_t i = 0; i < text.size(); ++i)
            if (i == 0 || (text[i] == ' ') != (text[i - 1] == ' '))
                ++tokens;
        return tokens;
    };
    struct Case
    {
        json maxTokens;
        int limit;
    };
    // Small values are raised to 32, large ones lowered to 512, and null gives the default of 256,
    // just as a missing value does.
    for (const auto& c : { Case { 0, 32 }, Case { 100, 100 }, Case { 10000, 512 }, Case { nullptr, 256 } })
    {
        SCOPED_TRACE (c.maxTokens.dump());
        json request = { { "messages", { { { "role", "user" }, { "content", words } } } } };
        request["maxTokens"] = c.maxTokens;
        const auto answer = runWithDeterministicModel ({ "chat" }, request.dump());
        EXPECT_EQ (answer.status, 0);
        const auto content = answer.line.value ("content", "");
        // The lower bound shows that the limit is used up and not merely respected. In the reply
        // odd tokens are words and even ones blanks, so at limit 32 the last token is a blank,
        // which is trimmed away, leaving 31.
        EXPECT_LE (tokensOf (content), c.limit);
        EXPECT_GE (tokensOf (content), c.limit - 1); // the held answer may end before a trailing blank
    }
}

} // namespace
