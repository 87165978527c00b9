// Message thread, the session's mutex held: what an apply made of the records the document named, for the reply of
// set_session and patch_session. Only reports; the apply's outcome is what it was.
#include "engine/HostEngine.h"
#include "hosting/PluginBridge.h"
#include "platform/ThreadContract.h"
#include "playback/SessionCompiler.h"
#include "session/SessionKeys.h"

namespace
{
using namespace SessionKeys;

// Gives each device of one chain either its load error or a warning for each parameter key it
// lacks, not both. A device that passes both checks adds nothing to the report.
void reportDevices (const juce::Array<SessionDeviceIR>& chain, const std::map<juce::String, juce::String>& loadErrors,
                    DeviceSlots& slots, SessionReport& report)
{
    for (const auto& d : chain)
    {
        const auto path = SessionReport::pathOf (report.devices, d.instanceId);
        // A device without a path in the report is passed over even when it has a load error,
        // since the warning would have no place to point to.
        if (path.isEmpty())
            continue;
        if (const auto error = loadErrors.find (d.instanceId); error != loadErrors.end())
        {
            // One warning for the device stands in for its parameters, which cannot be checked on
            // a device that did not load.
            report.warn (path, error->second);
            continue;
        }
        // Only the message thread replaces a slot's device, so its parameters are looked up without its lock.
        auto* bridge = d.path.isNotEmpty() ? slots.findPlugin (d.instanceId) : nullptr;
        // Without a device there is no parameter list to compare with, so unknown keys stay
        // unreported here.
        if (bridge == nullptr || ! bridge->isLoaded() || bridge->deviceOnMessageThread() == nullptr)
            continue;
        for (const auto& p : d.params)
            if (bridge->findParamUnlocked (p.key) == nullptr)
                report.warn (path + "." + Device::params + "." + p.key, "the device has no parameter \"" + p.key + "\"");
    }
}
} // namespace

void HostEngine::reportApplied (SessionReport& report)
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    const auto& session = sessionState.current();
    // Copied once, so all the chains are judged by the same set of errors.
    const auto loadErrors = deviceSlots.loadErrors();
    for (const auto& t : session.tracks)
        reportDevices (t.devices, loadErrors, deviceSlots, report);
    for (const auto& g : session.groups)
        reportDevices (g.devices, loadErrors, deviceSlots, report);
    reportDevices (session.masterDevices, loadErrors, deviceSlots, report);

    // Keyed by absolute path, so a clip's own path is resolved before the lookup. The value found
    // opens the warning's text.
    const auto& unopened = clipScheduler.unopenedFiles();
    for (const auto& t : session.tracks)
    {
        if (! SessionCompiler::playsAudioClips (t))
            continue;
        for (const auto& clip : t.clips)
        {
            const auto path = SessionReport::pathOf (report.clips, clip.id);
            if (path.isEmpty() || ! SessionCompiler::clipIsLoaded (clip))
                continue;
            // This check and the next are independent: a clip can get both warnings.
            if (const auto failed = unopened.find (SessionCompiler::absoluteSamplePath (clip.path)); failed != unopened.end())
                report.warn (path + "." + AudioClip::path, failed->second + ": the clip plays silence");
            if (! SessionCompiler::isKnownWarpMode (clip.warpMode))
                report.warn (path + "." + AudioClip::warpMode, "unknown warp mode \"" + clip.warpMode + "\": the clip plays as \"repitch\"");
        }
    }
}
