#include <JuceHeader.h>
#include "control/ControlServer.h"

#include <cstdlib>
#include <iostream>

class OrvantixHostApplication : public juce::JUCEApplication
{
public:
    const juce::String getApplicationName() override { return "orvantix-host"; }
    const juce::String getApplicationVersion() override { return "0.1.0"; }
    bool moreThanOneInstanceAllowed() override { return true; }

    void initialise (const juce::String& commandLine) override
    {
        int port = 7887;
        juce::StringArray tokens;
        tokens.addTokens (commandLine, true);
        tokens.trim();
        tokens.removeEmptyStrings();
        for (int i = 0; i + 1 < tokens.size(); ++i)
            if (tokens[i] == "--port")
                port = std::atoi (tokens[i + 1].unquoted().toRawUTF8());

        server = std::make_unique<orvantix::ControlServer> (nullptr, port);
        if (! server->startListening())
        {
            std::cerr << "Control server failed on port " << port << std::endl;
            setApplicationReturnValue (1);
            juce::MessageManager::getInstance()->stopDispatchLoop();
            return;
        }
        const auto banner = "orvantix-host ready on 127.0.0.1:" + juce::String (server->getBoundPort()) + " (control server)\n";
        std::cerr << banner.toStdString() << std::flush;
    }

    void shutdown() override { server.reset(); }

private:
    std::unique_ptr<orvantix::ControlServer> server;
};

START_JUCE_APPLICATION (OrvantixHostApplication)
