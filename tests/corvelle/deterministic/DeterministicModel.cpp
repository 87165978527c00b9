/*
 * Answers a prompt by restating its newest paragraph, with no model behind it. A session takes the
 * prompt and token limit to another thread, where the reply is made in three steps: split into
 * paragraphs and drop closing cues, strip the speaker label from the last one left, and cut the
 * result to the limit. Nothing is shared between calls, so equal inputs give equal replies.
 */
#include "DeterministicModel.h"

#include <vector>

namespace corvelle::model
{
namespace
{

bool isAsciiSpace (char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string> paragraphsOf (const std::string& text)
{
    std::vector<std::string> paragraphs;
    std::size_t start = 0;
    for (;;)
    {
        const auto end = text.find ("\n\n", start);
        // A separator at the very end gives an empty last paragraph, and an empty text gives a
        // single empty one.
        paragraphs.push_back (text.substr (start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            return paragraphs;
        start = end + 2;
    }
}

// A paragraph such as "Assistant:" that only hands the word to the model.
bool isSpeakerCue (const std::string& paragraph)
{
    return ! paragraph.empty() && paragraph.back() == ':' && paragraph.find (' ') == std::string::npos;
}

std::string withoutSpeakerLabel (const std::string& paragraph)
{
    constexpr std::size_t longestLabel = 24;
    const auto colon = paragraph.find (": ");
    // A label has to start near the beginning and on the first line, so "User: hi" becomes "hi"
    // while a later ": " in a long sentence stays.
    if (colon != std::string::npos && colon < longestLabel && paragraph.find ('\n') > colon)
        return paragraph.substr (colon + 2);
    return paragraph;
}

// Takes whole runs, so no word is split: with a limit of 4, "You said: hi" gives "You said: ", and
// trimming then leaves "You said:".
std::string heldToTokens (const std::string& text, int maximumTokens)
{
    std::size_t end = 0;
    int tokens = 0;
    while (end < text.size() && tokens < maximumTokens)
    {
        const bool space = isAsciiSpace (text[end]);
        while (end < text.size() && isAsciiSpace (text[end]) == space)
            ++end;
        ++tokens;
    }
    auto held = text.substr (0, end);
    while (! held.empty() && isAsciiSpace (held.back()))
        held.pop_back();
    return held;
}

class DeterministicSession : public LanguageModelSession
{
public:
    std::future<Response> respond (const std::string& prompt, const GenerationOptions& options) override
    {
        const int limit = options.maximumResponseTokens;
        // The prompt and limit are captured by value because the task may run after respond has
        // returned.
        return std::async (std::launch::async, [prompt, limit] { return Response::success (deterministicReply (prompt, limit)); });
    }
};

} // namespace

std::unique_ptr<LanguageModelSession> DeterministicModelPlatform::makeSession (std::optional<std::string>)
{
    return std::make_unique<DeterministicSession>();
}

std::string deterministicReply (const std::string& prompt, int maximumResponseTokens)
{
    auto paragraphs = paragraphsOf (prompt);
    while (! paragraphs.empty() && (paragraphs.back().empty() || isSpeakerCue (paragraphs.back())))
        paragraphs.pop_back();

    const std::string newest = paragraphs.empty() ? std::string() : withoutSpeakerLabel (paragraphs.back());
    return heldToTokens ("You said: " + newest, maximumResponseTokens);
}

} // namespace corvelle::model
