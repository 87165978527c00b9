#pragma once
// Tables of the JSON keys a reader of outside input reads, one table per kind of object. The reader names every
// key through its table, and the table lists them all, so that what a client is told about an object (the
// protocol document) can be held to exactly the keys that are read.
//
//     #define THING_KEYS(key) key (id) key (name)
//     ORVANTIX_KEY_TABLE (Thing, THING_KEYS)
//
// declares Thing::id = "id", Thing::name = "name", Thing::all = { "id", "name" } and Thing::table, which names
// the table and its keys for whoever checks them.

#include <cstddef>
#include <iterator>

namespace orvantix
{
struct KeyTableView
{
    const char* name;
    const char* const* keys;
    std::size_t count;

    const char* const* begin() const noexcept { return keys; }
    const char* const* end() const noexcept { return keys + count; }
};
} // namespace orvantix

#define ORVANTIX_KEY_NAME(key) inline constexpr const char* key = #key;
#define ORVANTIX_KEY_TEXT(key) #key,
#define ORVANTIX_KEY_TABLE(Table, KEYS)                                                                  \
    namespace Table                                                                                      \
    {                                                                                                    \
    KEYS (ORVANTIX_KEY_NAME)                                                                             \
    inline constexpr const char* all[] = { KEYS (ORVANTIX_KEY_TEXT) };                                   \
    inline constexpr ::orvantix::KeyTableView table { #Table, all, std::size (all) };                    \
    }
