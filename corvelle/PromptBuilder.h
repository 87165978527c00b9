#pragma once

// Flattens a chat request into the instructions and the prompt handed to the model, held to fixed
// budgets counted in user-perceived characters. The newest turns stay and older ones are dropped;
// every cut text ends in a visible marker, which itself is not counted against the cut.

#include "corvelle/ChatRequest.h"

#include <cstddef>
#include <string>

namespace corvelle
{

constexpr std::size_t appleInstructionsCharBudget = 4500;
constexpr std::size_t appleContextCharBudget = 12000;

inline constexpr const char* truncationMarker = "\n\xE2\x80\xA6[truncated for on-device context]";

constexpr double defaultTemperature = 0.35;
constexpr int defaultResponseTokens = 256;
constexpr int fewestResponseTokens = 32;
constexpr int mostResponseTokens = 512;

struct PromptParts
{
    std::string instructions; // may be empty: then the session gets no instructions
    std::string prompt;       // empty only when no turn holds text
};

// Depends on nothing but the request.
PromptParts buildPrompt (const ChatRequest& request);

// 256 when absent, else clamped to 32..512.
int responseTokens (const ChatRequest& request);

// 0.35 when absent, else the caller's value unchanged.
double temperatureOf (const ChatRequest& request);

} // namespace corvelle
