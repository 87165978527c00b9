/*
 * Builds and destroys the wrapper's pthread mutex; both attributes are set before
 * pthread_mutex_init reads them, and the attribute object is not needed after that call.
 */
#include "platform/RecursivePriorityMutex.h"

namespace orvantix::platform
{

RecursivePriorityMutex::RecursivePriorityMutex() noexcept
{
    pthread_mutexattr_t attr;
    pthread_mutexattr_init (&attr);
    pthread_mutexattr_settype (&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutexattr_setprotocol (&attr, PTHREAD_PRIO_INHERIT);
    pthread_mutex_init (&handle, &attr);
    pthread_mutexattr_destroy (&attr);
}

RecursivePriorityMutex::~RecursivePriorityMutex() { pthread_mutex_destroy (&handle); }

} // namespace orvantix::platform
