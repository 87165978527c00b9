/*
 * Decodes the text of a chat request into a ChatRequest, or into one error text that names the
 * place of the fault. Parsing comes first, then a walk from the root through the messages to the
 * optional settings. The helpers below throw DecodeError at the first mismatch, and
 * decodeChatRequest turns that into a false result, so the error type does not leave this file.
 * Unknown keys are ignored.
 */
#include "corvelle/ChatRequest.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <limits>

namespace corvelle
{
namespace
{

using Json = nlohmann::json;

struct DecodeError
{
    std::string description;
};

std::string typeName (const Json& value)
{
    // is_number_integer also holds for unsigned values, so 3 is "an integer" and 3.5 is "a
    // number".
    if (value.is_number_integer()) return "an integer";
    if (value.is_number_float()) return "a number";
    if (value.is_string()) return "a string";
    if (value.is_boolean()) return "a boolean";
    if (value.is_array()) return "an array";
    if (value.is_object()) return "an object";
    return "null";
}

[[noreturn]] void fail (const std::string& path, const std::string& expected, const Json& found)
{
    throw DecodeError { path + ": expected " + expected + ", found " + typeName (found) };
}

// The value of `key`, or nullptr when the key is absent or null.
const Json* member (const Json& object, const char* key)
{
    const auto it = object.find (key);
    if (it == object.end() || it->is_null())
        return nullptr;
    // Points into the caller's object, so it is valid only while that JSON value lives unchanged.
    return &*it;
}

const Json& required (const Json& object, const char* key, const std::string& path)
{
    // A null counts as missing here too, because member() does not tell the two apart.
    if (const auto* value = member (object, key))
        return *value;
    throw DecodeError { path + ": missing required key \"" + key + "\"" };
}

std::optional<std::string> optionalString (const Json& object, const char* key, const std::string& path)
{
    const auto* value = member (object, key);
    if (value == nullptr)
        return std::nullopt;
    if (! value->is_string())
        fail (path + key, "a string", *value);
    return value->get<std::string>();
}

std::optional<double> optionalDouble (const Json& object, const char* key)
{
    const auto* value = member (object, key);
    if (value == nullptr)
        return std::nullopt;
    if (! value->is_number())
        fail (key, "a number", *value);
    const auto number = value->get<double>();
    if (! std::isfinite (number))
        throw DecodeError { std::string (key) + ": number out of range" };
    return number;
}

// JSON has one kind of number: an integer is any number without a fractional part that fits 64 bits.
std::optional<long long> optionalInteger (const Json& object, const char* key)
{
    const auto* value = member (object, key);
    if (value == nullptr)
        return std::nullopt;
    // The library stores parsed non-negative integers as unsigned, so this branch takes the
    // negative ones, which already fit.
    if (value->is_number_integer() && ! value->is_number_unsigned())
        return value->get<long long>();
    if (value->is_number_unsigned())
    {
        // Checked before the cast: 9223372036854775807 passes, 9223372036854775808 is refused
        // instead of turning negative.
        if (value->get<unsigned long long>() > static_cast<unsigned long long> (std::numeric_limits<long long>::max()))
            throw DecodeError { std::string (key) + ": integer out of range" };
        return static_cast<long long> (value->get<unsigned long long>());
    }
    if (value->is_number_float())
    {
        const auto number = value->get<double>();
        // 256.0 and 2.56e2 are accepted as 256, while 256.5 is refused.
        if (std::trunc (number) != number)
            throw DecodeError { std::string (key) + ": expected an integer, found " + value->dump() };
        // As doubles both bounds are exactly 2^63 in size. The lower one is a valid long long and
        // is included; the upper one is one past the largest and is excluded, since casting it
        // would be undefined.
        if (! (number >= -9.2233720368547758e18 && number < 9.2233720368547758e18))
            throw DecodeError { std::string (key) + ": integer out of range" };
        return static_cast<long long> (number);
    }
    fail (key, "an integer", *value);
}

ChatMessage decodeMessage (const Json& value, const std::string& path)
{
    if (! value.is_object())
        fail (path, "an object", value);
    ChatMessage message;
    const auto& role = required (value, "role", path);
    if (! role.is_string())
        fail (path + ".role", "a string", role);
    message.role = role.get<std::string>();
    // The dot joins path and key, giving texts such as "messages[0].content: expected a string,
    // found an integer". Content may be absent; a role may not.
    message.content = optionalString (value, "content", path + ".");
    return message;
}

ChatRequest decode (const Json& root)
{
    if (! root.is_object())
        fail ("request", "an object", root);

    ChatRequest request;
    const auto& messages = required (root, "messages", "request");
    if (! messages.is_array())
        fail ("messages", "an array", messages);
    request.messages.reserve (messages.size());
    for (std::size_t i = 0; i < messages.size(); ++i)
        request.messages.push_back (decodeMessage (messages[i], "messages[" + std::to_string (i) + "]"));

    request.temperature = optionalDouble (root, "temperature");
    request.maxTokens = optionalInteger (root, "maxTokens");
    request.instructions = optionalString (root, "instructions", "");
    return request;
}

} // namespace

bool decodeChatRequest (const std::string& text, ChatRequest& request, std::string& error)
{
    Json root;
    try
    {
        root = Json::parse (text);
    }
    catch (const Json::exception& e)
    {
        // nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; the rest reads on its own.
        std::string what = e.what();
        // "[json.exception.parse_error.101] parse error at ..." becomes "parse error at ...". A
        // text without the closing "] " is kept whole.
        if (! what.empty() && what.front() == '[')
            if (const auto close = what.find ("] "); close != std::string::npos)
                what.erase (0, close + 2);
        error = what;
        return false;
    }

    try
    {
        // decode() fills an object of its own, so the caller's request is left as it was when
        // decoding throws.
        request = decode (root);
        return true;
    }
    catch (const DecodeError& e)
    {
        error = e.description;
        return false;
    }
}

} // namespace corvelle
