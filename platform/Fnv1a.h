#pragma once
// Any thread: 32-bit FNV-1a over the bytes of a zero-terminated text. No lock, no allocation.

#include <cstdint>

namespace orvantix::platform
{
inline uint32_t fnv1a32 (const char* text) noexcept
{
    uint32_t hash = 2166136261u;
    for (auto* p = reinterpret_cast<const unsigned char*> (text); p != nullptr && *p != 0; ++p)
    {
        hash ^= *p;
        hash *= 16777619u;
    }
    return hash;
}
} // namespace orvantix::platform
