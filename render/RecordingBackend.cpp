#include "render/RecordingBackend.h"

namespace RecordingDisk
{

bool Backend::checkPreWrite (juce::String& errorOut) const
{
    if (tempDeleted.load (std::memory_order_acquire))
    {
        errorOut = messageForKind ((int) RecordingErrorKind::fileDeleted);
        return false;
    }
    const auto kind = (RecordingErrorKind) faultKind.load (std::memory_order_acquire);
    if (kind == RecordingErrorKind::fileDeleted || kind == RecordingErrorKind::directoryRemoved
        || kind == RecordingErrorKind::deviceDisconnect)
    {
        errorOut = messageForKind ((int) kind);
        return false;
    }
    return true;
}

} // namespace RecordingDisk
