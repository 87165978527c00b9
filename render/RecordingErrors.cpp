/*
 * Turns the errno of a failed file call into a fault kind, and a kind into the code and message
 * shown for it. One table indexed by kind supplies both texts, while causeOfErrno() chains the
 * steps and falls back to the system's own wording. There is no shared mutable state.
 */
#include "render/RecordingErrors.h"

#include <cerrno>
#include <cstring>

namespace RecordingDisk
{

namespace
{
struct KindText
{
    const char* code;
    const char* message;
};

// The row number is the kind, so the rows must keep the order of RecordingErrorKind: kind 3 reads
// "file_deleted".
constexpr KindText kindTexts[] = {
    { "", "" },
    { "disk_full", "Disk full" },
    { "permission_denied", "Permission denied" },
    { "file_deleted", "Recording file deleted" },
    { "directory_removed", "Recording directory removed" },
    { "short_write", "Short write" },
    { "flush_failure", "Flush failed" },
    { "rename_failure", "Rename failed" },
    { "device_disconnect", "Storage device disconnected" },
    { "disk_error", "File size limit reached" },
};
// Kinds past this one share the code "disk_error", so 9 keeps its own message but has no code of
// its own.
constexpr int lastCodedKind = (int) RecordingErrorKind::deviceDisconnect;
constexpr int lastKind = (int) RecordingErrorKind::fileTooLarge;
} // namespace

juce::String codeForKind (int kind)
{
    if (kind <= 0)
        return {};
    return kind > lastCodedKind ? juce::String ("disk_error") : juce::String (kindTexts[kind].code);
}

juce::String messageForKind (int kind)
{
    return kind > 0 && kind <= lastKind ? juce::String (kindTexts[kind].message) : juce::String();
}

int kindForErrno (int error)
{
    switch (error)
    {
        case ENOSPC: case EDQUOT: return (int) RecordingErrorKind::diskFull;
        case EACCES: case EPERM: case EROFS: return (int) RecordingErrorKind::permissionDenied;
        case ENODEV: case ENXIO: return (int) RecordingErrorKind::deviceDisconnect;
        case EFBIG: return (int) RecordingErrorKind::fileTooLarge;
        // 0 here means no matching kind, not success; causeOfErrno() then uses strerror().
        default: return 0;
    }
}

juce::String causeOfErrno (int error)
{
    // Tested first because strerror() returns a text for 0 as well.
    if (error == 0)
        return {};
    if (const int kind = kindForErrno (error); kind != 0)
        return messageForKind (kind);
    return juce::String (std::strerror (error));
}

} // namespace RecordingDisk
