#include "playback/PrefetchWorker.h"

void PrefetchWorker::run()
{
    while (! threadShouldExit())
        wait (20);
}
