// Message and control threads: the transport's stop.
#include "engine/HostEngine.h"

void HostEngine::stop()
{
    playing.store (false, std::memory_order_release);
    automationRecorder.transportRunning.store (false, std::memory_order_release);
    for (auto& t : automationRecorder.touch)
        t.touchActive.store (false, std::memory_order_release);
    releaseSequenceNotesRequest.store (true, std::memory_order_release);
}
