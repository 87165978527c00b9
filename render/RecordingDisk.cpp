// Message thread, except wakeWriter, which the audio thread calls.
#include "render/RecordingDisk.h"


namespace RecordingDisk
{

Session::~Session() { stop (200); }

void Session::wakeWriter() noexcept
{
    if (wakeMutex.try_lock())
    {
        wakeMutex.unlock();
        wake.notify_one();
    }
}

void Session::stop (int waitMs)
{
    stopRequested.store (true, std::memory_order_release);
    if (state.load() == (uint8_t) State::recording)
        state.store ((uint8_t) State::stopping, std::memory_order_release);
    {
        std::lock_guard<std::mutex> g (wakeMutex);
    }
    wake.notify_all();
    // The writer checks stopRequested after every chunk it writes, so the join is bounded by one write.
    if (writer.joinable())
        writer.join();
}

} // namespace RecordingDisk
