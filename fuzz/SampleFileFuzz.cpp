// Audio files through the sample store's readers, as clips and load_sample open them: the first byte
// picks the container (WAV, AIFF, FLAC, Ogg Vorbis), the rest is the file, headers and chunk tables
// included. The store opens it, makes a range resident, settles its rate for a 48 kHz engine (converting
// a file of another rate), reads frames as the audio thread does, and measures its peaks. Beyond crashes
// and sanitizer reports, a finding is an opened asset that breaks its promises: at least one channel and
// one frame, a rate above zero, and every read of a frame inside it either a finite value or a miss.

#include "FuzzSupport.h"
#include "playback/SampleMeasurement.h"
#include "playback/SampleStore.h"

#include <cmath>

using namespace orvantix::fuzz;

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    static const ScratchFolder scratch ("sample-file");
    static juce::AudioFormatManager formats;
    static const bool registered = [] { formats.registerBasicFormats(); return true; }();
    require (registered, "the formats are registered");
    if (size < 1)
        return 0;

    static const char* const extensions[] = { ".wav", ".aif", ".flac", ".ogg" };
    const auto file = scratch.folder.getChildFile (juce::String ("sample") + extensions[data[0] & 3]);
    require (file.replaceWithData (data + 1, size - 1), "sample file written");

    SampleStore::Store store;
    std::shared_ptr<SampleStore::Asset> asset;
    if (store.open (file, formats, asset).isEmpty())
    {
        require (asset != nullptr, "an open that succeeds gives an asset");
        require (asset->channels >= 1 && asset->lengthFrames >= 1, "an opened asset has a channel and a frame");
        require (asset->fileRate > 0.0 && std::isfinite (asset->fileRate), "an opened asset has a rate");

        const auto end = std::min<int64_t> (asset->lengthFrames, 3 * SampleStore::chunkFrames);
        if (store.ensureRange (*asset, 0, end, formats).isEmpty())
        {
            // A file of a few kilobytes can hold minutes of audio (a compressed file, or a header that claims
            // as much as its size allows), and converting or promoting all of it is the store's job: work in
            // proportion to the length, not a fault. Under the address sanitizer it is worse than that, since
            // its realloc copies the converter's growing buffer every time (1.8 million samples took over 30 s,
            // 21 s of stereo or 5 s of 7 channels). Past 2^18 samples, about 5 s of mono, the fuzzer converts
            // nothing, so one input does not take tens of seconds; the conversion runs the same code for every
            // length.
            const bool convert = asset->lengthFrames * asset->channels <= (int64_t) 1 << 18;
            if (convert)
                store.ensurePlaybackRate (*asset, 48000.0, formats, true);
            const double frames = (double) asset->lengthFrames;
            for (const double at : { 0.0, 0.5, frames * 0.25, frames * 0.5, frames - 1.0, frames - 0.5, frames, frames + 3.0, -1.0 })
            {
                float left = 0.0f, right = 0.0f;
                if (SampleStore::Store::tryRead (*asset, at, left, right, store.missCounter()))
                    require (std::isfinite (left) && std::isfinite (right), "a frame read is finite");
            }
            if (convert)
                store.promoteToWhole (*asset, formats);
        }
    }

    juce::var payload;
    if (SampleMeasurement::peaks (store, file, formats, 64, payload).isEmpty())
        require (payload.isObject(), "peaks give an object");
    return 0;
}
