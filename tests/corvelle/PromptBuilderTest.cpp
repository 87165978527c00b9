// Prompt assembly and the request values handed to the model, counted in grapheme clusters.

#include "corvelle/Graphemes.h"
#include "corvelle/PromptBuilder.h"

#include <gtest/gtest.h>

namespace
{

using corvelle::buildPrompt;
using corvelle::ChatMessage;
using corvelle::ChatRequest;
using corvelle::graphemeCount;

// Taken from the code under test, so the expected texts follow its wording; the lengths written
// out below depend on its 35 characters.
const std::string marker = corvelle::truncationMarker;
const std::string thumbsUpMedium = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD"; // U+1F44D U+1F3FD: one character, 8 bytes
const std::string eAcute = "e\xCC\x81";                              // e and a combining acute: one character

// Repeats a whole unit, which may be several bytes, so that long texts can be built from
// multi-byte characters.
std::string repeated (const std::string& unit, std::size_t times)
{
    std::string text;
    for (std::size_t i = 0; i < times; ++i)
        text += unit;
    return text;
}

ChatMessage user (std::string content)
{
    return { "user", std::move (content) };
}

// Lengths are counted in characters as a reader sees them, not in bytes or code points. A cut
// between clusters cannot split an emoji from its skin tone or a letter from its accent.
TEST (Graphemes, CountsAndCutsUserPerceivedCharacters)
{
    EXPECT_EQ (graphemeCount (""), 0u);
    // The marker takes two bytes more than it has characters, so counting bytes would shift each
    // budget that includes it.
    EXPECT_EQ (graphemeCount (marker), 35u);
    EXPECT_EQ (marker.size(), 37u);
    // Four clusters: the emoji with its modifier, the accented letter, "a", and the carriage
    // return and line feed, which together count as one.
    EXPECT_EQ (graphemeCount (thumbsUpMedium + eAcute + "a\r\n"), 4u);
    EXPECT_EQ (corvelle::firstGraphemes (thumbsUpMedium + eAcute + "x", 2), thumbsUpMedium + eAcute);
    // Asking for more characters than there are gives the whole text.
    EXPECT_EQ (corvelle::firstGraphemes ("ab", 5), "ab");
}

TEST (Graphemes, TrimsUnicodeWhiteSpaceAndLineBreaksOnly)
{
    // U+3000 ideographic space, U+0085 next line, U+2028 line separator, U+00A0 no-break space.
    EXPECT_EQ (corvelle::trimWhitespaceAndNewlines ("\xE3\x80\x80\xC2\x85 \t hi there \xE2\x80\xA8\r\n\xC2\xA0"), "hi there");
    EXPECT_EQ (corvelle::trimWhitespaceAndNewlines (" \xE2\x80\x8B "), "\xE2\x80\x8B"); // zero-width space is not Z
    EXPECT_EQ (corvelle::trimWhitespaceAndNewlines (" \n "), "");
}

TEST (BuildPrompt, HoldsInstructionsAndTurnsToTheirBudgets)
{
    struct Case
    {
        const char* name;
        std::optional<std::string> instructions;
        std::vector<ChatMessage> messages;
        // Both lengths are in grapheme clusters, so the emoji case, with 40000 bytes of
        // instructions, must come out the same as the case of 5000 plain letters.
        std::size_t instructionsLength;
        std::size_t promptLength;
    };
    // A prompt of 20 is "User: hi" with 8 characters and "\n\nAssistant:" with 12. For the lone
    // long turn, 11984 + 35 + 12 gives 12031; beside 1000 characters of instructions, 10984 + 35 +
    // 12 gives 11031. The marker and the closing cue come on top of the characters a turn may
    // keep.
    const Case cases[] = {
        // Cut to 4500 plus the marker; one "User: hi" turn follows.
        { "long instructions", repeated ("a", 5000), { user ("hi") }, 4535, 20 },
        { "long instructions of emoji", repeated (thumbsUpMedium, 5000), { user ("hi") }, 4535, 20 },
        // used 16: the lone turn keeps 11984 characters, then the marker and "\n\nAssistant:".
        { "one long message", std::nullopt, { user (repeated ("b", 20000)) }, 0, 12031 },
        { "one long message of combined letters", std::nullopt, { user (repeated (eAcute, 20000)) }, 0, 12031 },
        // used 1016: the turn keeps 10984 characters; the instructions are then cut to 969 and the marker.
        { "instructions and a long message", repeated ("c", 1000), { user (repeated ("d", 20000)) }, 1004, 11031 },
        { "short texts stay whole", std::string ("Be brief."), { user ("hi") }, 9, 20 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ChatRequest request;
        request.instructions = c.instructions;
        request.messages = c.messages;
        const auto parts = buildPrompt (request);
        EXPECT_EQ (graphemeCount (parts.instructions), c.instructionsLength);
        EXPECT_EQ (graphemeCount (parts.prompt), c.promptLength);
    }
}

// Checks the text itself where the test above checks lengths. The turn's 10984 characters include
// the 6 of "User: ", which leaves 10978 letters before the marker.
TEST (BuildPrompt, CutTextsKeepTheirStartAndEndInTheMarker)
{
    ChatRequest request;
    request.instructions = repeated ("c", 1000);
    request.messages = { user (repeated ("d", 20000)) };
    const auto parts = buildPrompt (request);
    EXPECT_EQ (parts.instructions, repeated ("c", 969) + marker);
    EXPECT_EQ (parts.prompt, "User: " + repeated ("d", 10978) + marker + "\n\nAssistant:");
}

// Turns are taken from the newest backwards until one does not fit, so what remains is an unbroken
// end of the conversation.
TEST (BuildPrompt, KeepsTheNewestTurnsThatFitWithoutGaps)
{
    // Budget 12000, start 16, 2 per turn. "User: " is 6 characters, so a turn of n letters costs n + 8.
    struct Case
    {
        const char* name;
        std::vector<std::size_t> letters; // oldest first
        // Needs one entry for each entry of letters, in the same order.
        std::vector<bool> kept;
    };
    // In the second case 16 + 109 + 11876 is 12001, one too many, so the older turn goes. In the
    // third the newest brings the total to 924 and the middle one would make it 12032; the oldest
    // costs only 18 but is dropped all the same.
    const Case cases[] = {
        // 16 + (100 + 8) + (11868 + 8) = 12000: the exact fit stays.
        { "exact fit", { 100, 11868 }, { true, true } },
        { "one over", { 101, 11868 }, { false, true } },
        // The middle turn does not fit; the oldest would, but the walk has stopped.
        { "newest fits, middle does not, oldest would", { 10, 11100, 900 }, { false, false, true } },
    };
    // A different letter for each turn shows which ones survived. There are three, so a case can
    // have at most three turns.
    const char letters[] = { 'x', 'y', 'z' };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ChatRequest request;
        std::vector<std::string> turns;
        for (std::size_t i = 0; i < c.letters.size(); ++i)
        {
            request.messages.push_back (user (std::string (c.letters[i], letters[i])));
            turns.push_back ("User: " + request.messages.back().content.value());
        }
        std::string expected;
        // Joins the kept turns, oldest first, with a blank line between them and none before the
        // first.
        for (std::size_t i = 0; i < turns.size(); ++i)
            if (c.kept[i])
                expected += (expected.empty() ? "" : "\n\n") + turns[i];
        EXPECT_EQ (buildPrompt (request).prompt, expected + "\n\nAssistant:");
    }
}

// Roles match by exact case: "System" and the unknown "moderator" both become user turns. Messages
// with absent or blank content disappear without leaving a gap, and tool output gets a label of
// its own.
TEST (BuildPrompt, SortsMessagesIntoInstructionsAndRoleTurns)
{
    ChatRequest request;
    request.instructions = "  ";
    request.messages = {
        { "system", std::string (" Answer in French. ") },
        { "System", std::string ("not a system part") },
        { "user", std::string ("\tBonjour\n") },
        { "assistant", std::string ("Salut") },
        { "tool", std::string ("{\"bpm\":120}") },
        { "assistant", std::nullopt },
        { "system", std::string ("  ") },
        { "moderator", std::string ("Merci") },
    };
    const auto parts = buildPrompt (request);
    // Instructions are not trimmed, even when blank; system messages are.
    EXPECT_EQ (parts.instructions, "  \n\nAnswer in French.");
    EXPECT_EQ (parts.prompt, "User: not a system part\n\nUser: Bonjour\n\nAssistant: Salut\n\n"
                             "Tool result: {\"bpm\":120}\n\nUser: Merci\n\nAssistant:");
}

// With no turn left, the closing "Assistant:" is left out as well, so the prompt is truly empty,
// while the instructions are still assembled.
TEST (BuildPrompt, EmptyConversationGivesAnEmptyPrompt)
{
    ChatRequest request;
    request.instructions = "Be brief.";
    request.messages = { { "system", std::string ("x") }, user (" ") };
    const auto parts = buildPrompt (request);
    EXPECT_EQ (parts.prompt, "");
    EXPECT_EQ (parts.instructions, "Be brief.\n\nx");
}

TEST (RequestValues, ResponseTokensAndTemperature)
{
    struct TokensCase
    {
        std::optional<long long> maxTokens;
        int expected;
    };
    // The last value is wider than an int. Its low 32 bits are zero, so narrowing it before
    // limiting it would give 32 instead of 512.
    for (const auto& c : { TokensCase { std::nullopt, 256 }, TokensCase { 0, 32 }, TokensCase { -7, 32 },
                           TokensCase { 100, 100 }, TokensCase { 10000, 512 }, TokensCase { 1LL << 40, 512 } })
    {
        ChatRequest request;
        request.maxTokens = c.maxTokens;
        // The -1 only labels the unset case in a failure message.
        EXPECT_EQ (corvelle::responseTokens (request), c.expected) << c.maxTokens.value_or (-1);
    }

    struct TemperatureCase
    {
        std::optional<double> temperature;
        double expected;
    };
    // Zero is a real temperature and must not be mistaken for an unset one, which gives 0.35.
    for (const auto& c : { TemperatureCase { std::nullopt, 0.35 }, TemperatureCase { 0.0, 0.0 }, TemperatureCase { 2.0, 2.0 } })
    {
        ChatRequest request;
        request.temperature = c.temperature;
        EXPECT_EQ (corvelle::temperatureOf (request), c.expected);
    }
}

} // namespace
