#pragma once

// Answer lines: every run of corvelle writes exactly one JSON object, on one line, to its output.

#include <nlohmann/json.hpp>

#include <ostream>

namespace corvelle
{

// Written in place of an answer that cannot be encoded as UTF-8 JSON.
inline constexpr const char* encodeFailureLine = "{\"error\":\"failed to encode response\"}";

// Writes the answer as compact JSON and one line feed. Never throws.
void emit (const nlohmann::json& answer, std::ostream& out);

inline nlohmann::json errorAnswer (const std::string& message)
{
    return { { "error", message } };
}

} // namespace corvelle
