// Message thread for the scan and the loads, the control thread for the quarantine commands, load-pool
// threads for the scan's probes: the plug-in scan, the quarantine list and the probe of plug-in bundles
// before their first load into this process.

#include "hosting/DeviceSlots.h"
#include "platform/ThreadContract.h"

#include <condition_variable>

namespace
{
bool needsProbe (const juce::File& file)
{
    const auto path = file.getFullPathName();
    return path.isNotEmpty() && ! PluginScanPolicy::isBuiltinPath (path) && file.exists() && ! file.hasFileExtension (".component");
}
} // namespace

juce::File DeviceSlots::probeVerdictsFile() const
{
    return quarantineFile.getFullPathName().isEmpty() ? juce::File() : quarantineFile.getSiblingFile ("plugin-probe-verdicts.json");
}

DeviceSlots::ProbeOutcome DeviceSlots::probeBeforeLoad (const juce::File& file, juce::String& unavailableReason)
{
    unavailableReason = {};
    if (! needsProbe (file))
        return ProbeOutcome::loadable;

    using PluginScanPolicy::ProbeResult;
    const auto path = file.getFullPathName();
    const auto fingerprint = PluginProbe::fingerprintOf (file);
    auto verdict = ProbeResult::ok;
    if (! probeVerdicts.lookup (path, fingerprint, verdict))
    {
        verdict = PluginProbe::runProbe (probeProgram, file, probeTimeLimitMs, unavailableReason);
        if (unavailableReason.isNotEmpty())
            return ProbeOutcome::unavailable;
        probeVerdicts.store (path, fingerprint, verdict);
        probeVerdicts.saveToFile (probeVerdictsFile());
    }
    if (verdict == ProbeResult::ok)
        return ProbeOutcome::loadable;
    quarantine.quarantinePath (path, verdict);
    quarantine.saveToFile (quarantineFile);
    return ProbeOutcome::quarantined;
}

juce::var DeviceSlots::scanPlugins()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    auto found = PluginScanPolicy::scanFolders (PluginScanPolicy::standardScanFolders (includedPluginsDir), quarantine);

    // Every bundle listed as loadable is probed first (in parallel, unless its verdict is known), so
    // that the list never offers a bundle that would crash the host.
    std::vector<juce::DynamicObject*> bundles;
    if (auto* list = found.getArray())
        for (auto& entry : *list)
            if (auto* o = entry.getDynamicObject(); o != nullptr && ! (bool) o->getProperty ("quarantined")
                                                    && juce::File (o->getProperty ("path").toString()).hasFileExtension (".vst3"))
                bundles.push_back (o);

    std::vector<ProbeOutcome> outcomes (bundles.size(), ProbeOutcome::loadable);
    std::mutex latchLock;
    std::condition_variable latch;
    size_t remaining = bundles.size();
    auto countDown = [&]
    {
        const std::lock_guard<std::mutex> hold (latchLock);
        if (--remaining == 0)
            latch.notify_all();
    };
    for (size_t i = 0; i < bundles.size(); ++i)
    {
        const juce::File file (bundles[i]->getProperty ("path").toString());
        auto job = [this, file, i, &outcomes, &countDown]
        {
            juce::String unavailable;
            if (! loadPool.stopRequested())
                outcomes[i] = probeBeforeLoad (file, unavailable);
            countDown();
        };
        if (! loadPool.addJob (job))
            countDown();
    }
    {
        std::unique_lock<std::mutex> hold (latchLock);
        latch.wait (hold, [&] { return remaining == 0; });
    }
    for (size_t i = 0; i < bundles.size(); ++i)
        if (outcomes[i] == ProbeOutcome::quarantined)
            bundles[i]->setProperty ("quarantined", true);
    return found;
}

juce::String DeviceSlots::quarantinePluginPath (const juce::String& path)
{
    if (path.isEmpty())
        return {};
    // A built-in device is part of the program: there is no bundle to keep from loading.
    if (PluginScanPolicy::isBuiltinPath (path))
        return "quarantine_plugin: built-in devices cannot be quarantined: " + path;
    quarantine.quarantinePath (path, PluginScanPolicy::ProbeResult::quarantined);
    quarantine.saveToFile (quarantineFile);
    return {};
}

void DeviceSlots::clearPluginQuarantine (const juce::String& path)
{
    quarantine.clear (path);
    quarantine.saveToFile (quarantineFile);
    // A bundle let out of quarantine is probed again before its next load.
    probeVerdicts.forgetFailures (path);
    probeVerdicts.saveToFile (probeVerdictsFile());
}

juce::var DeviceSlots::listPluginQuarantine() const
{
    return quarantine.list();
}

void DeviceSlots::readQuarantineFile()
{
    ORVANTIX_EXPECT_MESSAGE_THREAD();
    quarantine.loadFromFile (quarantineFile);
    if (probeVerdictsFile() != juce::File())
        probeVerdicts.loadFromFile (probeVerdictsFile());
}
