/*
 * Writes audio to a temporary file and swaps it in for the destination only once it has proved
 * complete. open() checks the format and starts the writer, both write calls pass their result
 * through afterWrite(), and commit() finishes, reads back and renames. A failed write or
 * checkpoint is remembered, so later writes are refused and commit() deletes the temporary file.
 * After a failure, open() starts afresh.
 */
#include "render/ReplacingAudioFile.h"

#include <cerrno>
#include <cmath>
#include <cstdio>

namespace
{
constexpr size_t writeBufferBytes = 65536;
}

ReplacingAudioFile::ReplacingAudioFile (juce::File destinationFile, juce::File temporaryFile)
    : destination (std::move (destinationFile)), temporary (std::move (temporaryFile))
{
}

ReplacingAudioFile::~ReplacingAudioFile()
{
    // After a commit the temporary name no longer belongs to this object, so nothing is removed.
    if (! committed)
        abandon();
}

ReplacingAudioFile::Failure ReplacingAudioFile::open (const AudioFileLayout::Format& f)
{
    // An unfinished file from an earlier open() is dropped first, so one object can be opened
    // repeatedly.
    abandon();
    committed = false;
    failed = false;
    error = 0;
    frames = 0;
    format = f;
    // 32 bits pass only for WAV, so 32-bit AIFF is refused. Writing the rate test as a negated
    // comparison also refuses NaN.
    const bool depthOk = f.bits == 16 || f.bits == 24 || (f.bits == 32 && f.container == AudioFileLayout::Container::wav);
    if (! depthOk || f.channels < 1 || f.channels > 2 || ! (f.rate > 0.0))
        return Failure::createWriter;
    if (! writer.create (temporary, format, writeBufferBytes))
    {
        error = writer.errorNumber();
        writer.close();
        temporary.deleteFile();
        return Failure::createFile;
    }
    lastCheckpoint = juce::Time::getMillisecondCounter();
    return Failure::none;
}

bool ReplacingAudioFile::afterWrite (bool ok, int numFrames)
{
    if (! ok)
    {
        failed = true;
        error = writer.errorNumber();
        return false;
    }
    frames += numFrames;
    // About once a second the header catches up with the samples: a crash leaves a file readable up to there.
    const auto now = juce::Time::getMillisecondCounter();
    // Unsigned subtraction survives the counter's wrap: from 4294967040 to 744 it still gives
    // 1000, and a checkpoint is due.
    if (now - lastCheckpoint >= checkpointIntervalMs)
    {
        lastCheckpoint = now;
        if (! writer.checkpoint (false))
        {
            failed = true;
            error = writer.errorNumber();
            return false;
        }
    }
    return true;
}

bool ReplacingAudioFile::write (const float* const* channelData, int numFrames)
{
    // The failure test precedes the empty-block test, so even a block of no frames reports false
    // after a failure.
    if (! writer.isOpen() || failed)
        return false;
    if (numFrames <= 0)
        return true;
    return afterWrite (writer.writeFloat (channelData, numFrames), numFrames);
}

bool ReplacingAudioFile::writeNative (const int* const* channelData, int numFrames)
{
    if (! writer.isOpen() || failed)
        return false;
    if (numFrames <= 0)
        return true;
    return afterWrite (writer.writeNative (channelData, numFrames), numFrames);
}

ReplacingAudioFile::Failure ReplacingAudioFile::commit()
{
    if (! writer.isOpen())
        return Failure::write;
    // finish() stands first in the condition so that it runs even when an earlier write failed.
    const bool whole = writer.finish() && ! writer.failed() && ! failed;
    if (! whole || ! closedFileIsComplete())
    {
        // An error number kept from an earlier failed write takes precedence, as it names the
        // first cause.
        if (error == 0)
            error = writer.errorNumber();
        temporary.deleteFile();
        return Failure::write;
    }
    // rename(2) replaces the destination in one step; juce::File::moveFileTo deletes it first.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
    {
        // errno is copied before deleteFile(), whose own system calls may overwrite it.
        error = errno;
        temporary.deleteFile();
        return Failure::rename;
    }
    committed = true;
    return Failure::none;
}

void ReplacingAudioFile::abandon()
{
    // Only a file this writer holds open is deleted, so destroying an object that was never opened
    // leaves a file of that name alone.
    const bool hadFile = writer.isOpen();
    writer.close();
    if (hadFile)
        temporary.deleteFile();
}

bool ReplacingAudioFile::closedFileIsComplete() const
{
    // At 6 bytes a frame, 1000 frames need 6000 bytes beyond the header. A longer file passes this
    // test; a shorter one fails.
    const auto expectedBytes = (juce::int64) AudioFileLayout::headerBytes (format) + frames * format.bytesPerFrame();
    if (temporary.getSize() < expectedBytes || (int64_t) writer.framesOnDisk() != frames)
        return false;
    // Read back by the framework's own reader: an independent check of the header written here.
    static juce::WavAudioFormat wav;
    static juce::AiffAudioFormat aiff;
    juce::AudioFormat& reading = format.container == AudioFileLayout::Container::aiff ? (juce::AudioFormat&) aiff : (juce::AudioFormat&) wav;
    // The reader owns the stream, and the true argument deletes it when no reader can be made.
    std::unique_ptr<juce::AudioFormatReader> reader (reading.createReaderFor (new juce::FileInputStream (temporary), true));
    // The rate is compared with its rounded value: 44100.4 asked for is matched by 44100 in the
    // header.
    return reader != nullptr && reader->lengthInSamples == frames && (int) reader->numChannels == format.channels
        && (int) reader->bitsPerSample == format.bits && reader->usesFloatingPointData == format.isFloat()
        && std::abs (reader->sampleRate - std::round (format.rate)) < 0.5;
}
