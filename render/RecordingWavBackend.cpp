#include "render/RecordingWavBackend.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace RecordingDisk
{

namespace
{
// Frames are written as they come: the frames on disk are always the frames counted.
constexpr size_t writeThrough = 0;

juce::File siblingWithSuffix (const juce::File& finalFile, const juce::String& suffix)
{
    return finalFile.getParentDirectory().getChildFile (finalFile.getFileNameWithoutExtension() + suffix);
}

// Moves `from` to the first free name of "<stem>.recovered.wav", "<stem>.recovered-2.wav", ... beside `finalFile`,
// never over an existing file.
juce::File moveAside (const juce::File& from, const juce::File& finalFile, juce::String& errorOut)
{
    for (int n = 1; n < 10000; ++n)
    {
        const auto to = siblingWithSuffix (finalFile, n == 1 ? juce::String (".recovered.wav") : ".recovered-" + juce::String (n) + ".wav");
        const auto* src = from.getFullPathName().toRawUTF8();
        const auto* dst = to.getFullPathName().toRawUTF8();
        if (::renameat2 (AT_FDCWD, src, AT_FDCWD, dst, RENAME_NOREPLACE) == 0)
            return to;
        if (errno == EEXIST)
            continue;
        // A file system without the no-replace rename: a hard link is refused over an existing name as well.
        if ((errno == EINVAL || errno == ENOSYS) && ::link (src, dst) == 0)
        {
            ::unlink (src);
            return to;
        }
        if (errno == EEXIST)
            continue;
        errorOut = "Could not recover the earlier take at " + from.getFullPathName() + " (" + juce::String (std::strerror (errno)) + ")";
        return {};
    }
    errorOut = "Could not recover the earlier take at " + from.getFullPathName() + " (no free name)";
    return {};
}

// Makes a growing file that a process left behind a whole WAV of every complete frame in it. Files of another layout
// are left as they are.
void repairHeader (int fd)
{
    struct stat info {};
    uint8_t bytes[AudioFileLayout::maxHeaderBytes] {};
    if (::fstat (fd, &info) != 0 || ::pread (fd, bytes, sizeof (bytes), 0) <= 0)
        return;
    AudioFileLayout::Parsed parsed;
    if (! AudioFileLayout::parseWav (bytes, sizeof (bytes), (uint64_t) info.st_size, parsed))
        return;
    const uint64_t dataBytes = parsed.framesInFile * (uint64_t) parsed.format.bytesPerFrame();
    if (::ftruncate (fd, (off_t) (parsed.dataOffset + dataBytes)) != 0)
        return;
    if ((dataBytes & 1) != 0)
    {
        const uint8_t pad = 0;
        if (::pwrite (fd, &pad, 1, (off_t) (parsed.dataOffset + dataBytes)) != 1)
            return;
    }
    AudioFileLayout::writeHeader (parsed.format, parsed.framesInFile, bytes);
    if (::pwrite (fd, bytes, (size_t) AudioFileLayout::headerBytes (parsed.format), 0) > 0)
        ::fsync (fd);
}
} // namespace

WavBackend::WavBackend (double rate, int depth)
    : sampleRate (rate > 0.0 ? rate : 48000.0), bitDepth (depth == 16 || depth == 32 ? depth : 24)
{
}

WavBackend::~WavBackend() { writer.close(); }

juce::File WavBackend::growingFileFor (const juce::File& final) { return siblingWithSuffix (final, ".recording.wav"); }
juce::File WavBackend::assemblyFileFor (const juce::File& final) { return siblingWithSuffix (final, ".recording-tmp.wav"); }

juce::File WavBackend::recoverLeftover (const juce::File& finalFile, juce::String& errorOut)
{
    const auto leftover = growingFileFor (finalFile);
    if (! leftover.existsAsFile())
        return {};
    const int fd = ::open (leftover.getFullPathName().toRawUTF8(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
    {
        errorOut = "Could not recover the earlier take at " + leftover.getFullPathName() + " (" + juce::String (std::strerror (errno)) + ")";
        return {};
    }
    // A take that is still being written holds the file locked: it is not a leftover.
    if (::flock (fd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (fd);
        errorOut = "Another take is still being written to " + leftover.getFullPathName();
        return {};
    }
    repairHeader (fd);
    auto moved = moveAside (leftover, finalFile, errorOut);
    ::close (fd);
    return moved;
}

bool WavBackend::createTemp (const juce::File& file, juce::String& errorOut)
{
    finalFile = file.getFullPathName();
    tempFile = growingFileFor (finalFile);
    recovered = juce::File();

    if (forcedCreateFault (errorOut))
    {
        open = false;
        return false;
    }

    const auto folder = finalFile.getParentDirectory();
    if (! folder.isDirectory())
        folder.createDirectory();
    // A take left behind by an earlier process is moved to a file of its own before anything is written here.
    juce::String recoveryError;
    recovered = recoverLeftover (finalFile, recoveryError);
    if (recoveryError.isNotEmpty())
    {
        errorOut = recoveryError;
        open = false;
        return false;
    }

    AudioFileLayout::Format format;
    format.rate = sampleRate;
    format.channels = 2;
    format.bits = bitDepth;
    if (! writer.create (tempFile, format, writeThrough, true))
    {
        const int error = writer.errorNumber();
        writer.close();
        const int kind = kindForErrno (error);
        observedKind.store ((uint8_t) kind);
        errorOut = kind != 0 ? messageForKind (kind) : juce::String ("Could not create recording temp file");
        open = false;
        return false;
    }
    frames.store (0);
    framesSinceCheckpoint = 0;
    checkpointsSinceSync = 0;
    open = true;
    tempCreated.store (true);
    finalWritten.store (false);
    return true;
}

bool WavBackend::noteFailure (juce::String& errorOut)
{
    const int error = writer.errorNumber();
    const int kind = kindForErrno (error);
    if (kind != 0)
        observedKind.store ((uint8_t) kind);
    frames.store (writer.framesOnDisk());
    const auto cause = causeOfErrno (error);
    errorOut = cause.isNotEmpty() ? cause : juce::String ("Short write");
    open = false;
    return false;
}

bool WavBackend::writeFrames (const float* data, int32_t count, juce::String& errorOut)
{
    if (! open || ! writer.isOpen())
    {
        errorOut = "Writer not open";
        return false;
    }
    if (! checkPreWrite (errorOut))
    {
        open = false;
        return false;
    }
    int32_t keep = 0;
    if (forcedWriteFault (count, keep, errorOut))
    {
        if (data != nullptr && keep > 0 && writer.writeInterleaved (data, keep))
            frames.store (writer.framesOnDisk());
        open = false;
        return false;
    }
    if (data == nullptr || count < 1)
        return true;

    if (! writer.writeInterleaved (data, count))
        return noteFailure (errorOut);
    frames.store (writer.framesOnDisk());
    // Four times a second of audio the header catches up with the samples (a killed process loses at most that and
    // what waited in the ring); once a second the samples are first put on the disk, so that a power loss keeps them.
    framesSinceCheckpoint += (uint64_t) count;
    if (framesSinceCheckpoint >= (uint64_t) (sampleRate / 4.0))
    {
        framesSinceCheckpoint = 0;
        const bool sync = ++checkpointsSinceSync >= 4;
        if (sync)
            checkpointsSinceSync = 0;
        if (! writer.checkpoint (sync))
            return noteFailure (errorOut);
    }
    return true;
}

bool WavBackend::flush (juce::String& errorOut)
{
    if (forcedFault (RecordingErrorKind::flushFailure, errorOut) || ! checkPreWrite (errorOut))
        return false;
    if (writer.isOpen() && ! writer.failed() && ! writer.checkpoint (true))
    {
        const auto cause = causeOfErrno (writer.errorNumber());
        observedKind.store ((uint8_t) kindForErrno (writer.errorNumber()));
        errorOut = cause.isNotEmpty() ? cause : messageForKind ((int) RecordingErrorKind::flushFailure);
        return false;
    }
    return true;
}

bool WavBackend::finalizeRename (juce::String& errorOut)
{
    if (forcedFault (RecordingErrorKind::renameFailure, errorOut) || ! checkPreWrite (errorOut))
    {
        if (writer.isOpen())
            writer.finish();
        return false;
    }
    if (framesWritten() == 0)
    {
        errorOut = "No audio captured";
        cleanupTemp();
        return false;
    }
    if (writer.isOpen())
    {
        // Also after a failed write: the file then ends with the last whole frame that reached it.
        const bool whole = writer.finish();
        frames.store (writer.framesOnDisk());
        if (! whole)
        {
            const auto cause = causeOfErrno (writer.errorNumber());
            errorOut = cause.isNotEmpty() ? cause : juce::String ("Could not finish recording file");
            return false;
        }
    }
    // Read back by the framework's own reader: an independent check of the header written here.
    {
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (new juce::FileInputStream (tempFile), true));
        if (reader == nullptr || (uint64_t) reader->lengthInSamples != framesWritten())
        {
            errorOut = "Could not read recording temp";
            return false;
        }
    }
    // rename(2) replaces an older file at the path in one step.
    if (std::rename (tempFile.getFullPathName().toRawUTF8(), finalFile.getFullPathName().toRawUTF8()) != 0)
    {
        observedKind.store ((uint8_t) RecordingErrorKind::renameFailure);
        errorOut = messageForKind ((int) RecordingErrorKind::renameFailure);
        return false;
    }
    tempCreated.store (false);
    finalWritten.store (true);
    return true;
}

void WavBackend::cleanupTemp()
{
    writer.close();
    open = false;
    if (tempCreated.load() && tempFile != juce::File() && tempFile.existsAsFile())
        tempFile.deleteFile();
    tempCreated.store (false);
}

bool WavBackend::tempExists() const
{
    return tempCreated.load() && tempFile.existsAsFile();
}

bool WavBackend::finalExists() const
{
    return finalWritten.load() && finalFile.existsAsFile();
}

} // namespace RecordingDisk
