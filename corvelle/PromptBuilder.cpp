/*
 * Splits the messages into system text and labelled turns, then fits both to the budgets in a
 * fixed order. The instructions are cut first, since their length decides how much room the turns
 * get; turns are then taken from the newest back. Once the prompt is complete its real length is
 * measured, and the instructions give way again if the sum is too long.
 */
#include "corvelle/PromptBuilder.h"

#include "corvelle/Graphemes.h"

#include <algorithm>
#include <vector>

namespace corvelle
{
namespace
{

constexpr const char* separator = "\n\n";
constexpr const char* promptEnding = "\n\nAssistant:";
constexpr long long turnSelectionOverhead = 16;
constexpr long long perTurnOverhead = 2;
constexpr long long smallestLoneTurnCut = 512;
constexpr long long smallestInstructionsCut = 256;

std::string rolePrefix (const std::string& role)
{
    if (role == "assistant") return "Assistant: ";
    if (role == "tool") return "Tool result: ";
    // An unknown role is labelled as the user's; system messages do not get here, as buildPrompt
    // sorts them out first.
    return "User: ";
}

std::string joined (const std::vector<std::string>& parts)
{
    std::string text;
    for (std::size_t i = 0; i < parts.size(); ++i)
    {
        if (i > 0)
            text += separator;
        text += parts[i];
    }
    return text;
}

long long lengthOf (const std::string& text)
{
    return static_cast<long long> (graphemeCount (text));
}

// The text itself when it has no more than `limit` characters, else its first `limit` and the marker.
std::string cutTo (const std::string& text, long long limit)
{
    if (lengthOf (text) <= limit)
        return text;
    return firstGraphemes (text, static_cast<std::size_t> (limit)) + truncationMarker;
}

} // namespace

PromptParts buildPrompt (const ChatRequest& request)
{
    std::vector<std::string> systemParts;
    std::vector<std::string> turns;

    // The caller's instructions go through untouched, blanks and all.
    if (request.instructions.has_value() && ! request.instructions->empty())
        systemParts.push_back (*request.instructions);

    for (const auto& message : request.messages)
    {
        auto text = trimWhitespaceAndNewlines (message.content.value_or (std::string()));
        if (text.empty())
            continue;
        if (message.role == "system")
            systemParts.push_back (std::move (text));
        else
            turns.push_back (rolePrefix (message.role) + text);
    }

    PromptParts parts;
    parts.instructions = cutTo (joined (systemParts), static_cast<long long> (appleInstructionsCharBudget));

    const long long budget = static_cast<long long> (appleContextCharBudget);
    const long long startingUsed = lengthOf (parts.instructions) + turnSelectionOverhead;

    // Newest first; the first turn that does not fit ends the walk, so the kept turns stay contiguous.
    long long used = startingUsed;
    std::size_t firstKept = turns.size();
    while (firstKept > 0)
    {
        const long long cost = lengthOf (turns[firstKept - 1]) + perTurnOverhead;
        if (used + cost > budget)
            break;
        used += cost;
        --firstKept;
    }

    std::vector<std::string> kept (turns.begin() + static_cast<std::ptrdiff_t> (firstKept), turns.end());
    // When even the newest turn does not fit, it is kept in cut form so that the prompt is not
    // left empty: with no instructions it keeps 12000 - 16 = 11984 characters.
    if (kept.empty() && ! turns.empty())
        kept.push_back (cutTo (turns.back(), std::max (budget - startingUsed, smallestLoneTurnCut)));

    parts.prompt = joined (kept);
    if (! parts.prompt.empty())
        parts.prompt += promptEnding;

    // The selection above does not count the marker of a cut turn. With 4500 characters of
    // instructions and a lone cut turn, the prompt is 7484 + 35 + 12 = 7531 long, so the
    // instructions are cut to 12000 - 7531 = 4469.
    const long long promptLength = lengthOf (parts.prompt);
    if (lengthOf (parts.instructions) + promptLength > budget)
        parts.instructions = cutTo (parts.instructions, std::max (budget - promptLength, smallestInstructionsCut));

    return parts;
}

int responseTokens (const ChatRequest& request)
{
    if (! request.maxTokens.has_value())
        return defaultResponseTokens;
    // Clamped while still a long long, so that 5000000000 becomes 512 instead of losing its high
    // bits in the cast; a negative value becomes 32.
    return static_cast<int> (std::clamp<long long> (*request.maxTokens, fewestResponseTokens, mostResponseTokens));
}

double temperatureOf (const ChatRequest& request)
{
    return request.temperature.value_or (defaultTemperature);
}

} // namespace corvelle
