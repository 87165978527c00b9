#include "render/RecordingErrors.h"

namespace RecordingDisk
{

namespace
{
struct KindText
{
    const char* code;
    const char* message;
};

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
};
constexpr int lastKind = (int) RecordingErrorKind::deviceDisconnect;
} // namespace

juce::String codeForKind (int kind)
{
    if (kind <= 0)
        return {};
    return kind > lastKind ? juce::String ("disk_error") : juce::String (kindTexts[kind].code);
}

juce::String messageForKind (int kind)
{
    return kind > 0 && kind <= lastKind ? juce::String (kindTexts[kind].message) : juce::String();
}

} // namespace RecordingDisk
