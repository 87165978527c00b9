#pragma once

// The chat request read from standard input, decoded with strict types: a required key that is
// missing or null, or a value of the wrong type, makes the whole request undecodable. Other keys are
// ignored; an optional key whose value is null counts as absent.

#include <optional>
#include <string>
#include <vector>

namespace corvelle
{

struct ChatMessage
{
    std::string role;
    std::optional<std::string> content;
};

struct ChatRequest
{
    std::vector<ChatMessage> messages;
    std::optional<double> temperature;
    std::optional<long long> maxTokens;
    std::optional<std::string> instructions;
};

// Decodes `text` into `request`. On failure returns false and puts a readable description of the
// first problem found into `error`.
bool decodeChatRequest (const std::string& text, ChatRequest& request, std::string& error);

} // namespace corvelle
