// Message thread: the program entry of orvantix-host, its start-up and its shutdown.
#include "HostCommandLine.h"
#include "PortFiles.h"

#include "control/ControlServer.h"
#include "engine/HostEngine.h"
#include "platform/AppFolders.h"
#include "platform/ProcessType.h"

#include <JuceHeader.h>
#include <csignal>
#include <cstdio>

namespace
{
// volatile sig_atomic_t is the type a signal handler may portably write. It goes from 0 to 1 and
// is not reset.
volatile std::sig_atomic_t stopSignalled = 0;

extern "C" void onStopSignal (int) { stopSignalled = 1; }

void writeLine (const juce::String& line)
{
    std::fputs ((line + "\n").toRawUTF8(), stderr);
    std::fflush (stderr);
}

// SIGINT and SIGTERM end the program through the normal shutdown; the handler only raises a
// flag, which the message thread polls.
class StopSignalWatcher : private juce::Timer
{
public:
    // Installs one handler for both signals, then polls its flag every 50 ms. The poll is a JUCE
    // timer, so it takes effect only while the message loop runs.
    StopSignalWatcher()
    {
        struct sigaction action {};
        action.sa_handler = onStopSignal;
        sigemptyset (&action.sa_mask);
        sigaction (SIGINT, &action, nullptr);
        sigaction (SIGTERM, &action, nullptr);
        startTimer (50);
    }

private:
    void timerCallback() override
    {
        if (stopSignalled != 0)
        {
            // Stopping the timer first means quit() is requested once, not again on every tick
            // until the loop ends.
            stopTimer();
            juce::JUCEApplicationBase::quit();
        }
    }
};

// Tries the command line, then the environment variable, then the bundle's neighbour. A candidate
// that is not an existing directory falls through to the next, and an empty File means that none
// was found.
juce::File settleIncludedPluginsFolder (const juce::File& fromCommandLine)
{
    if (fromCommandLine != juce::File() && fromCommandLine.isDirectory())
        return fromCommandLine;

    const auto fromEnvironment = juce::SystemStats::getEnvironmentVariable ("MARISK_INCLUDED_PLUGINS_DIR", {});
    if (fromEnvironment.isNotEmpty())
    {
        const auto folder = orvantix::platform::fileFromUserPath (fromEnvironment);
        if (folder.isDirectory())
            return folder;
    }

    // An executable inside an application bundle looks for "plugins" beside the bundle.
    auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory();
    // Each step up is taken only when the name matches: /Apps/Host.app/Contents/MacOS becomes
    // /Apps/Host.app, whose sibling is /Apps/plugins. An executable whose folder is not laid out
    // this way ends at the empty return.
    if (folder.getFileName() == "MacOS")
        folder = folder.getParentDirectory();
    if (folder.getFileName() == "Contents")
        folder = folder.getParentDirectory();
    if (folder.hasFileExtension ("app"))
    {
        const auto candidate = folder.getSiblingFile ("plugins");
        if (candidate.isDirectory())
            return candidate;
    }
    return {};
}

} // namespace

// Owns the engine, the control server and the port files, all from the message thread.
// initialise() brings them up in dependency order and leaves early on a failure; shutdown() also
// runs after such an early return, so it has to cope with whatever part was built.
class OrvantixHostApp : public juce::JUCEApplication
{
public:
    OrvantixHostApp() = default;

    ~OrvantixHostApp() override
    {
        // The server holds a pointer obtained from the engine, so it goes first. After shutdown()
        // both are already null and these lines do nothing.
        server.reset();
        engine.reset();
    }

    const juce::String getApplicationName() override { return "orvantix-host"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        orvantix::platform::becomeBackgroundApplication();
        // A peer that closes its connection must not end the process, nor a file that reaches the process's
        // file-size limit: the write fails instead, and the take or render reports it.
        std::signal (SIGPIPE, SIG_IGN);
        std::signal (SIGXFSZ, SIG_IGN);

        const auto settings = HostCommandLine::parse (commandLine);
        if (settings.helpRequested)
        {
            writeLine (HostCommandLine::usage);
            // Help leaves before the engine exists and keeps exit status 0; the loop is told to
            // stop before it has begun.
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        // From here on SIGINT and SIGTERM only raise the flag, so one that arrives during the rest
        // of start-up is acted on once the message loop runs.
        stopWatcher = std::make_unique<StopSignalWatcher>();

        engine.reset();
        engine = std::make_unique<HostEngine>();

        const auto quarantineFolder = orvantix::platform::applicationDataFolder();
        // The read takes no path, so the file is set first; both come before the command line's
        // plug-in is loaded below.
        engine->slots().setQuarantineFile (quarantineFolder.getChildFile ("plugin-quarantine.json"));
        engine->slots().readQuarantineFile();

        const auto included = settleIncludedPluginsFolder (settings.includedPluginsFolder);
        if (included != juce::File() && included.isDirectory())
            engine->slots().setIncludedPluginsDir (included);

        server.reset();
        server = std::make_unique<orvantix::ControlServer> (&engine->controllers(), settings.port);
        // The range test short-circuits: 70000 fails without an attempt to listen, while 0 passes
        // and leaves the choice to the system.
        if (settings.port < 0 || settings.port > 65535 || ! server->startListening())
        {
            fail ("Control server failed on port " + juce::String (settings.port));
            return;
        }

        // With port 0 the system chose the port: report the one actually bound.
        const int boundPort = server->getBoundPort();
        writeLine ("orvantix-host ready on 127.0.0.1:" + juce::String (boundPort)
                   + " (newline-delimited JSON control protocol)");
        // Written only once the server listens, so a start-up that fails earlier has recorded no
        // files and shutdown removes none.
        portFiles.write (boundPort);

        // No inputs, no saved device state, and true lets JUCE fall back to a default device. The
        // result is an error text, empty on success.
        auto error = engine->device().manager().initialise (0, HostEngine::outputChannels, nullptr, true);
        engine->device().setInputOpen (false);
        if (error.isEmpty())
        {
            // The engine is attached only to a device that opened; an error from either stage ends
            // in the one failure branch below.
            engine->device().manager().addAudioCallback (engine.get());
            error = engine->applyChannelMask (false);
        }
        if (error.isNotEmpty())
        {
            fail ("Audio device error: " + error);
            return;
        }

        if (settings.pluginFile != juce::File())
        {
            const auto loadError = engine->slots().loadPlugin (settings.pluginFile, {});
            if (loadError.isNotEmpty())
            {
                fail ("Plugin load error: " + loadError);
                return;
            }
            writeLine ("Loaded plugin: " + primaryPluginName (*engine));
        }
        if (settings.sampleFile != juce::File())
        {
            const auto loadError = engine->loadSample (settings.sampleFile);
            if (loadError.isNotEmpty())
            {
                fail ("Sample load error: " + loadError);
                return;
            }
            writeLine ("Loaded sample: " + settings.sampleFile.getFileName());
        }
        if (settings.openEditor)
        {
            engine->slots().setEditorWanted (true);
            // Opening is posted, so it happens after initialise() has returned and the loop is
            // running. The null test inside covers a shutdown that released the engine first.
            if (engine->slots().isLoaded())
                juce::MessageManager::callAsync ([this] {
                    if (engine != nullptr)
                    {
                        engine->slots().openEditor ({});
                        orvantix::platform::bringApplicationToFront();
                    }
                });
        }
    }

    void shutdown() override
    {
        // Reverse of start-up: polling ends, then the server goes while the engine it points into
        // still exists, then the engine unloads before it is destroyed. The engine is null here
        // after --help.
        stopWatcher.reset();
        server.reset();
        if (engine != nullptr)
        {
            engine->unload();
            engine.reset();
        }
        portFiles.removeOwn();
    }

    void systemRequestedQuit() override { quit(); }

private:
    // getName() of the primary plug-in of the published registry: "editor" when loaded, else the first loaded one.
    static juce::String primaryPluginName (HostEngine& e)
    {
        const auto registry = e.slots().currentRegistry();
        auto* primary = registry != nullptr ? DeviceSlots::primaryOf (*registry) : nullptr;
        return primary != nullptr ? DeviceSlots::bridgeProcessorName (*primary) : juce::String();
    }

    // Ends start-up: the message loop is skipped, shutdown runs and the process exits with status 1.
    void fail (const juce::String& line)
    {
        // This returns normally, so a caller in initialise() must itself return right after it or
        // start-up would carry on.
        writeLine (line);
        setApplicationReturnValue (1);
        juce::MessageManager::getInstance()->stopDispatchLoop();
    }

    std::unique_ptr<HostEngine> engine;
    std::unique_ptr<orvantix::ControlServer> server;
    std::unique_ptr<StopSignalWatcher> stopWatcher;
    PortFiles portFiles;
};

START_JUCE_APPLICATION (OrvantixHostApp)
