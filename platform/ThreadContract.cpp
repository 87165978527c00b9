// Any thread: the counters of checked thread contracts.
#include "platform/ThreadContract.h"

#include <atomic>
#include <cstdio>

namespace orvantix::platform::ThreadContract
{
namespace
{
std::atomic<std::uint64_t> violations { 0 };
// Holds the caller's pointer, not a copy of the text; the macro passes __PRETTY_FUNCTION__, which
// lives as long as the program.
std::atomic<const char*> latest { nullptr };
std::atomic<bool> reported { false };
} // namespace

void expectMessageThread (const char* where) noexcept
{
    auto* manager = juce::MessageManager::getInstanceWithoutCreating();
    if (manager == nullptr || manager->isThisTheMessageThread())
        return;
    // The name is stored before the count rises, so a thread that sees the new count can see the
    // name too.
    latest.store (where, std::memory_order_release);
    violations.fetch_add (1, std::memory_order_acq_rel);
    // Of several threads racing here, one gets false from the exchange and prints.
    if (! reported.exchange (true))
        std::fprintf (stderr, "%s%s\n", violationBanner, where);
    jassertfalse;
}

std::uint64_t violationCount() noexcept { return violations.load (std::memory_order_acquire); }
const char* lastViolation() noexcept { return latest.load (std::memory_order_acquire); }

void resetViolations() noexcept
{
    violations.store (0, std::memory_order_release);
    latest.store (nullptr, std::memory_order_release);
    reported.store (false);
}
} // namespace orvantix::platform::ThreadContract
