#pragma once
// The fixture of the end-to-end hosting tests: the real orvantix-host with a home folder of its own, driven over TCP.

#include "support/HostProcess.h"
#include "TestPlugins.h"
#include <gtest/gtest.h>

namespace orvantix::test
{
// One host with a home and configuration folder of its own, so its quarantine list and ~/.vst3 are private.
class PluginHost : public ::testing::Test
{
protected:
    void startHost (std::vector<std::string> extraArgs = {}, bool expectReady = true)
    {
        std::vector<std::string> args { "--port", "0", "--no-editor" };
        args.insert (args.end(), extraArgs.begin(), extraArgs.end());
        host = std::make_unique<HostProcess>();
        ASSERT_TRUE (host->start (args, environment()));
        port = host->waitForReady();
        if (expectReady)
            ASSERT_GT (port, 0) << host->stderrText();
    }

    void stopHost()
    {
        if (host != nullptr)
        {
            send (R"({"cmd":"quit"})");
            host->waitForExit();
        }
        host.reset();
    }

    void TearDown() override { stopHost(); }

    std::vector<std::string> environment() const
    {
        return { "HOME=" + home.dir.getFullPathName().toStdString() };
    }

    juce::File quarantineFile() const { return home.dir.getChildFile (".config/Orvantix/plugin-quarantine.json"); }

    // One request on a connection of its own: the server closes connections that stay silent for long.
    juce::var send (const std::string& line, int timeoutSeconds = 25)
    {
        LineClient client;
        EXPECT_TRUE (client.connect (port));
        return client.request (line, std::chrono::seconds (timeoutSeconds));
    }

    juce::var sendVar (const juce::var& request) { return send (juce::JSON::toString (request, true).toStdString()); }

    static juce::var cmd (const char* name, std::initializer_list<std::pair<const char*, juce::var>> keys = {})
    {
        auto* o = new juce::DynamicObject();
        o->setProperty ("cmd", name);
        for (auto& [k, v] : keys)
            o->setProperty (k, v);
        return juce::var (o);
    }

    static juce::String pathOf (const juce::String& name) { return testPlugin (name).getFullPathName(); }

    // The full status; a failed status report fails the test that asked for it.
    juce::var fullStatus()
    {
        const auto status = send (R"({"cmd":"status"})");
        EXPECT_EQ (status["ok"], juce::var (true)) << juce::JSON::toString (status);
        return status;
    }

    juce::var instance (const juce::String& id)
    {
        const auto status = fullStatus();
        if (auto* list = status["instances"].getArray())
            for (const auto& i : *list)
                if (i["instanceId"].toString() == id)
                    return i;
        return {};
    }

    juce::var param (const juce::String& instanceId, const juce::String& name)
    {
        const auto reply = sendVar (cmd ("list_params", { { "instanceId", instanceId } }));
        if (auto* list = reply["params"].getArray())
            for (const auto& p : *list)
                if (p["name"].toString() == name)
                    return p;
        return {};
    }

    TempFolder home;
    std::unique_ptr<HostProcess> host;
    int port = 0;
};

} // namespace orvantix::test
