// A bounce request through the engine's whole render path: the request reading, the pause handshake with the
// headless device's audio callback, the offline mix of a session with clips, device chains, a reverb return and a
// master limiter, the streaming and buffer writers, the tail rule, the rate conversion and the dither. Lengths are
// capped so that one run stays short, and every file goes to a scratch folder. Beyond crashes and sanitizer reports,
// a finding is: an engine still marked as rendering after a render; a success without files, with a file that does
// not exist or does not read back with the length and channels reported; a cancelled flag without "Cancelled"; or a
// reply that does not read back as JSON.

#include "FuzzSupport.h"
#include "engine/HostEngine.h"
#include "render/OfflineRenderRequest.h"
#include "render/OfflineRenderer.h"
#include "rt/DeferredDeleteQueue.h"

#include <cmath>
#include <memory>

using namespace orvantix::fuzz;

namespace
{
struct RenderRig
{
    RenderRig()
    {
        const auto source = scratch.folder.getChildFile ("source.wav");
        juce::WavAudioFormat wav;
        std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (source.createOutputStream().release(), 48000.0, 2, 24, {}, 0));
        require (writer != nullptr, "the source file opens");
        juce::AudioBuffer<float> audio (2, 24000);
        for (int k = 0; k < audio.getNumSamples(); ++k)
            for (int c = 0; c < 2; ++c)
                audio.setSample (c, k, 0.5f * (float) std::sin (2.0 * juce::MathConstants<double>::pi * (440.0 + 110.0 * c) * k / 48000.0));
        writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
        writer.reset();

        const auto path = juce::JSON::toString (source.getFullPathName());
        const auto document = "{\"version\":2,\"transport\":{\"bpm\":120,\"looping\":true,\"loopStartBeat\":0,\"loopEndBeat\":2,\"arrangementBeats\":4},"
                              "\"tracks\":[{\"id\":\"a\",\"name\":\"A\",\"sends\":[0.4],\"devices\":[{\"instanceId\":\"eq\",\"path\":\"builtin:eq-eight\"},"
                              "{\"instanceId\":\"dly\",\"path\":\"builtin:delay\"}],\"clips\":[{\"id\":\"ca\",\"path\":" + path + ",\"startBeat\":0,\"lengthBeats\":1}]},"
                              "{\"id\":\"b\",\"name\":\"A\",\"mixer\":{\"gain\":1.2,\"pan\":0.1},\"clips\":[{\"id\":\"cb\",\"path\":" + path
                              + ",\"startBeat\":0.5,\"lengthBeats\":2,\"loop\":{\"on\":true,\"startBeat\":0,\"endBeat\":0.5}}]},"
                              "{\"id\":\"r\",\"kind\":\"return\",\"devices\":[{\"instanceId\":\"verb\",\"path\":\"builtin:reverb\"}]}],"
                              "\"master\":{\"devices\":[{\"instanceId\":\"lim\",\"path\":\"builtin:limiter\"}]}}";
        require (engine.setSession (juce::JSON::parse (document)).isEmpty(), "the session applies");
        require (engine.device().manager().initialise (0, 2, nullptr, true).isEmpty(), "the audio device opens");
        engine.device().manager().addAudioCallback (&engine);
        formats.registerBasicFormats();
    }

    juce::ScopedJuceInitialiser_GUI juce;
    ScratchFolder scratch { "bounce-path" };
    HostEngine engine;
    juce::AudioFormatManager formats;
};

RenderRig& rig()
{
    static auto* r = new RenderRig();   // lives for the whole run: the device thread calls into it
    return *r;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& r = rig();
    const auto command = parsedRequest (data, size);
    if (! command.isObject())
        return 0;

    const auto out = r.scratch.folder.getChildFile ("out");
    out.deleteRecursively();
    out.createDirectory();
    auto request = OfflineRender::parseRequest (command, out.getChildFile ("mix.wav"));
    request.stemDirectory = out.getChildFile ("stems");
    request.startBeats = std::min (request.startBeats, 16.0);
    request.lengthBeats = std::min (request.lengthBeats, 3.0);
    request.maxTailSeconds = std::min (request.maxTailSeconds, 0.3);

    const auto result = r.engine.renderer().bounce (request);
    require (! r.engine.renders().running(), "the engine is free after a render");
    require (result.cancelled == (result.error == "Cancelled"), "cancelled exactly when the error says so");
    if (result.error.isEmpty())
    {
        require (! result.files.empty(), "a render writes a file");
        for (const auto& f : result.files)
        {
            const juce::File file (f.path);
            require (file.existsAsFile() && file.isAChildOf (out), "a written file exists in its folder");
            std::unique_ptr<juce::AudioFormatReader> reader (r.formats.createReaderFor (file));
            require (reader != nullptr, "a written file reads back");
            require (std::abs ((double) reader->lengthInSamples / reader->sampleRate - f.durationSec) < 1.0e-6, "the duration is the file's");
            if (result.files.size() == 1)
            {
                require (reader->lengthInSamples == result.frames, "the frames are the file's");
                require ((int) reader->numChannels == result.channels, "the channels are the file's");
            }
        }
        require (std::isfinite (result.peak) && result.peak >= 0.0f, "the peak is a magnitude");
    }
    const auto payload = OfflineRender::resultPayload (result, request.destination != 0, request.trackId);
    require (juce::JSON::parse (juce::JSON::toString (payload, true)).isObject(), "the payload reads back as JSON");
    out.deleteRecursively();
    DeferredDeleteQueue::instance().flushAll();
    return 0;
}
