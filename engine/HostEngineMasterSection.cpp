// Audio device thread: the master section of every block.
#include "engine/HostEngine.h"

void HostEngine::runMasterSection (AudioBlockContext& ctx) noexcept
{
    liveMidi.clear();
}
