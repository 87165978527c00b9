/*
 * Turns a forced fault kind into the failure and message an operation should report, so that
 * backends fail alike. Mind the opposite senses: checkPreWrite returns true when writing may go
 * on, while the forced functions return true when the operation must fail.
 */
#include "render/RecordingBackend.h"

namespace RecordingDisk
{

bool Backend::checkPreWrite (juce::String& errorOut) const
{
    // A missing temporary file is reported ahead of whatever kind is forced.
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

bool Backend::forcedCreateFault (juce::String& errorOut) const
{
    const auto kind = (RecordingErrorKind) faultKind.load (std::memory_order_acquire);
    // Other kinds belong to later operations, so creation goes ahead.
    if (kind != RecordingErrorKind::diskFull && kind != RecordingErrorKind::permissionDenied
        && kind != RecordingErrorKind::directoryRemoved && kind != RecordingErrorKind::deviceDisconnect)
        return false;
    errorOut = messageForKind ((int) kind);
    return true;
}

bool Backend::forcedWriteFault (int32_t frameCount, int32_t& keepFrames, juce::String& errorOut) const
{
    const auto kind = (RecordingErrorKind) faultKind.load (std::memory_order_acquire);
    if (kind != RecordingErrorKind::shortWrite && kind != RecordingErrorKind::diskFull)
        return false;
    // A short write of 5 frames keeps 2; a single frame, or a full disk, keeps none.
    keepFrames = kind == RecordingErrorKind::shortWrite && frameCount > 1 ? frameCount / 2 : 0;
    errorOut = messageForKind ((int) kind);
    return true;
}

bool Backend::forcedFault (RecordingErrorKind kind, juce::String& errorOut) const
{
    if (faultKind.load (std::memory_order_acquire) != (uint8_t) kind)
        return false;
    errorOut = messageForKind ((int) kind);
    return true;
}

} // namespace RecordingDisk
