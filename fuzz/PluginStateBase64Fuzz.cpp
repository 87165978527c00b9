// A plug-in state chunk as set_plugin_state and a session's device carry it: the strict base64 decoder,
// then the chunk restored into a loaded built-in device. Beyond crashes and sanitizer reports, a finding
// is a decoder that disagrees with the chunk format, decided here by a decoder of our own, or a device
// state given back that the decoder refuses.

#include "FuzzSupport.h"
#include "hosting/PluginBridge.h"

#include <algorithm>
#include <optional>
#include <string>

using orvantix::fuzz::require;

namespace
{
int letterValue (juce::juce_wchar c)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto at = c < 128 ? alphabet.find ((char) c) : std::string::npos;
    return at == std::string::npos ? -1 : (int) at;
}

// The chunk format, or nothing: groups of four letters of the standard alphabet, where "=" as the
// fourth, or as the third and fourth, letter ends that group's bytes and decoding goes on with the next
// group (so chunks written one after the other read as one). Bits below the last whole byte are dropped.
std::optional<std::string> referenceDecode (const juce::String& text)
{
    const int length = text.length();
    if (length % 4 != 0)
        return std::nullopt;

    std::string bytes;
    for (int g = 0; g < length; g += 4)
    {
        const bool thirdPads = text[g + 2] == '=', fourthPads = text[g + 3] == '=';
        if (thirdPads && ! fourthPads)
            return std::nullopt;
        const int letters = thirdPads ? 2 : fourthPads ? 3 : 4;
        unsigned bits = 0;
        for (int i = 0; i < letters; ++i)
        {
            const int v = letterValue (text[g + i]);
            if (v < 0)
                return std::nullopt;
            bits = (bits << 6) | (unsigned) v;
        }
        const int byteCount = letters - 1;
        bits >>= (letters * 6 - byteCount * 8);
        for (int i = byteCount - 1; i >= 0; --i)
            bytes.push_back ((char) ((bits >> (8 * i)) & 0xffu));
    }
    return bytes;
}

PluginBridge& loadedBuiltin()
{
    static PluginBridge bridge;
    static const bool loaded = bridge.loadBuiltin ("utility").isEmpty();
    require (loaded, "a built-in device loads");
    return bridge;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const auto text = orvantix::fuzz::requestText (data, size);
    if (! text)
        return 0;

    juce::MemoryBlock decoded;
    const bool accepted = PluginBridge::decodeBase64Strict (*text, decoded);
    const auto expected = referenceDecode (*text);
    require (accepted == expected.has_value(), "the decoder accepts exactly the chunk format");
    if (accepted)
        require (decoded.getSize() == expected->size() && std::equal (expected->begin(), expected->end(), (const char*) decoded.getData()),
                 "the decoder gives the bytes of the chunk format");

    auto& bridge = loadedBuiltin();
    const auto error = bridge.setStateChunkBase64 (*text);
    require (error.isEmpty() == (accepted || text->isEmpty()), "only valid base64 is restored");
    juce::String chunk;
    require (bridge.getStateChunkBase64 (chunk).isEmpty(), "a built-in device always gives its state");
    juce::MemoryBlock state;
    require (PluginBridge::decodeBase64Strict (chunk, state), "the state given back is strict base64");
    return 0;
}
