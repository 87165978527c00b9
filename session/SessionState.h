#pragma once
// The session the engine plays: its copy of the applied document, the mutex that guards the copy, the revision the
// last successful set_session or patch_session gave it, and whether any session was applied since the engine was
// built.
//
// Threads, for the copy: the message thread's session entry points (set_session, patch_session, set_mixer,
// load_sample) replace it, and the control thread's automation commands change its automation mode and envelopes;
// both hold mutex() while they do. Any other thread reads it only under mutex() (a render's thread does, and a
// running render keeps the entry points out through RenderJobs' start gate). The message thread may read without it
// what only the message thread writes: the tracks, groups, their routing and devices, never the envelopes or the
// automation mode. The audio thread never reads it: it plays the graph ClipScheduler publishes from it.
// The revision and the applied flag are atomics: any thread reads them; the entry points set them, under mutex(),
// after a successful apply.

#include "platform/RecursivePriorityMutex.h"
#include "session/SessionIR.h"

#include <JuceHeader.h>
#include <atomic>

class SessionState
{
public:
    using Mutex = orvantix::platform::RecursivePriorityMutex;

    // The lock of the copy (recursive: an apply calls steps that take it again).
    Mutex& mutex() const noexcept { return guard; }

    // The applied session. See the thread contract above for who may read or write it, and under which lock.
    SessionIR& current() noexcept { return session; }
    const SessionIR& current() const noexcept { return session; }

    // The revision of the applied session, for reports that must not read the copy across threads. Any thread.
    juce::int64 revision() const noexcept { return appliedRevision.load (std::memory_order_acquire); }
    void setRevision (juce::int64 value) noexcept { appliedRevision.store (value, std::memory_order_release); }

    // Whether a session was applied since the engine was built (play starts with nothing else loaded). Any thread.
    bool applied() const noexcept { return sessionApplied.load (std::memory_order_acquire); }
    void markApplied() noexcept { sessionApplied.store (true, std::memory_order_release); }

private:
    SessionIR session;
    mutable Mutex guard;
    std::atomic<juce::int64> appliedRevision { 0 };
    std::atomic<bool> sessionApplied { false };
};
