#pragma once
// What the control commands reach the engine through: one interface per family of commands, each implemented by
// the part that owns its state. The engine builds the set once (HostEngine::controllers()); the families that
// have no interface of their own yet still reach the engine itself.

#include "engine/LiveControl.h"
#include "hosting/PluginControl.h"
#include "midi/MidiCaptureControl.h"
#include "midi/MidiServiceControl.h"

class HostEngine;

struct EngineControllers
{
    LiveControl& live;
    PluginControl& plugins;
    MidiServiceControl& midi;
    MidiCaptureControl& capture;
};

// The engine's controllers, or null without an engine.
EngineControllers* controllersOf (HostEngine* engine) noexcept;
