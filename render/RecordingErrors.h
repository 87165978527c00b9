#pragma once
// Any thread: the fault kinds of a recording sink and the codes and messages the session reports for them.

#include <JuceHeader.h>
#include <cstdint>

namespace RecordingDisk
{

// A sink's fault kind: 0 none; the numbers are stable, tests force them on a backend.
enum class RecordingErrorKind : uint8_t
{
    none = 0,
    diskFull = 1,
    permissionDenied = 2,
    fileDeleted = 3,
    directoryRemoved = 4,
    shortWrite = 5,
    flushFailure = 6,
    renameFailure = 7,
    deviceDisconnect = 8,
    fileTooLarge = 9   // the process's file-size limit
};

// "disk_full" ... "device_disconnect" for kinds 1 to 8, "disk_error" above 8, empty for 0.
juce::String codeForKind (int kind);
// "Disk full" ... "Storage device disconnected" for kinds 1 to 8, "File size limit reached" for 9, empty otherwise.
juce::String messageForKind (int kind);

// The kind a failed file call's errno stands for: a full volume or quota, a refusal, a vanished device, the
// file-size limit; 0 for any other cause.
int kindForErrno (int error);
// The cause of a failed file call as a text: the kind's message, else the system's text; empty for errno 0.
juce::String causeOfErrno (int error);

} // namespace RecordingDisk
