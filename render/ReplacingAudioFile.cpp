#include "render/ReplacingAudioFile.h"

#include <algorithm>
#include <cstdio>

namespace
{
constexpr int streamBufferBytes = 32768;
}

// What the format writer writes through. It owns nothing, so the file stream outlives the writer (whose
// destructor writes the header) and can be flushed and checked afterwards. Every write that falls short
// is remembered, also those whose result the writer ignores, and so is the furthest byte written: a
// buffered write lost on a full volume shows only as a closed file shorter than that.
class ReplacingAudioFile::CheckedStream final : public juce::OutputStream
{
public:
    CheckedStream (juce::FileOutputStream& target, bool& failedFlag, juce::int64& furthestByte)
        : out (target), failed (failedFlag), furthest (furthestByte) {}

    void flush() override { out.flush(); }
    bool setPosition (juce::int64 position) override { return note (out.setPosition (position)); }
    juce::int64 getPosition() override { return out.getPosition(); }
    bool write (const void* data, size_t bytes) override
    {
        const bool ok = note (out.write (data, bytes));
        furthest = std::max (furthest, out.getPosition());
        return ok;
    }

private:
    bool note (bool ok)
    {
        if (! ok || out.getStatus().failed())
            failed = true;
        return ok;
    }

    juce::FileOutputStream& out;
    bool& failed;
    juce::int64& furthest;
};

ReplacingAudioFile::ReplacingAudioFile (juce::File destinationFile, juce::File temporaryFile)
    : destination (std::move (destinationFile)), temporary (std::move (temporaryFile))
{
}

ReplacingAudioFile::~ReplacingAudioFile()
{
    if (! committed)
        abandon();
}

ReplacingAudioFile::Failure ReplacingAudioFile::open (juce::AudioFormat& audioFormat, double sampleRate, int numChannels,
                                                      int bitsPerSample, const juce::StringPairArray& metadata)
{
    abandon();
    committed = false;
    failed = false;
    frames = 0;
    format = &audioFormat;
    rate = sampleRate;
    channels = numChannels;
    bits = bitsPerSample;

    // A stale file of this name would be appended to.
    if (temporary.existsAsFile() && ! temporary.deleteFile())
        return Failure::createFile;
    file = std::make_unique<juce::FileOutputStream> (temporary, streamBufferBytes);
    if (! file->openedOk())
    {
        file.reset();
        temporary.deleteFile();
        return Failure::createFile;
    }
    streamFailed = false;
    furthestByte = 0;
    auto checked = std::make_unique<CheckedStream> (*file, streamFailed, furthestByte);
    writer.reset (audioFormat.createWriterFor (checked.get(), sampleRate, (unsigned int) numChannels, bitsPerSample, metadata, 0));
    if (writer == nullptr)
    {
        file.reset();
        temporary.deleteFile();
        return Failure::createWriter;
    }
    checked.release();   // the writer owns the forwarding stream
    return Failure::none;
}

bool ReplacingAudioFile::write (const float* const* channelData, int numFrames)
{
    if (writer == nullptr || failed)
        return false;
    if (numFrames <= 0)
        return true;
    if (! writer->writeFromFloatArrays (channelData, channels, numFrames) || streamFailed)
    {
        failed = true;
        return false;
    }
    frames += numFrames;
    return true;
}

bool ReplacingAudioFile::writeNative (const int* const* channelData, int numFrames)
{
    if (writer == nullptr || failed)
        return false;
    if (numFrames <= 0)
        return true;
    if (! writer->write (const_cast<const int**> (channelData), numFrames) || streamFailed)
    {
        failed = true;
        return false;
    }
    frames += numFrames;
    return true;
}

ReplacingAudioFile::Failure ReplacingAudioFile::commit()
{
    if (writer == nullptr)
        return Failure::write;
    writer.reset();   // writes the final header
    file->flush();
    const bool ok = ! failed && ! streamFailed && file->getStatus().wasOk();
    file.reset();
    if (! ok || ! closedFileIsComplete())
    {
        temporary.deleteFile();
        return Failure::write;
    }
    // rename(2) replaces the destination in one step; juce::File::moveFileTo deletes it first.
    if (std::rename (temporary.getFullPathName().toRawUTF8(), destination.getFullPathName().toRawUTF8()) != 0)
    {
        temporary.deleteFile();
        return Failure::rename;
    }
    committed = true;
    return Failure::none;
}

void ReplacingAudioFile::abandon()
{
    const bool hadFile = file != nullptr;
    writer.reset();
    file.reset();
    if (hadFile)
        temporary.deleteFile();
}

bool ReplacingAudioFile::closedFileIsComplete() const
{
    if (temporary.getSize() < furthestByte || temporary.getSize() < frames * channels * (bits / 8))
        return false;
    std::unique_ptr<juce::AudioFormatReader> reader (format->createReaderFor (new juce::FileInputStream (temporary), true));
    return reader != nullptr && reader->lengthInSamples == frames && (int) reader->numChannels == channels
        && (int) reader->bitsPerSample == bits && std::abs (reader->sampleRate - rate) < 0.5;
}
