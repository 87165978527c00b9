#pragma once
// What the control commands reach the engine through: one interface per family of commands, each implemented by
// the part that owns its state (the engine itself for the families that orchestrate several parts). The engine
// builds the set once (HostEngine::controllers()); the control server holds nothing else of the engine.

#include "engine/AudioDeviceControl.h"
#include "engine/AutomationControl.h"
#include "engine/EngineMidiControl.h"
#include "engine/LiveControl.h"
#include "engine/RecordingControl.h"
#include "engine/SampleControl.h"
#include "engine/SessionControl.h"
#include "engine/StatusReports.h"
#include "engine/TakeControl.h"
#include "engine/TransportControl.h"
#include "hosting/PluginControl.h"
#include "midi/MidiCaptureControl.h"
#include "midi/MidiServiceControl.h"
#include "platform/RecursivePriorityMutex.h"
#include "playback/AnalysisControl.h"
#include "playback/TransportFlags.h"
#include "render/RenderControl.h"

struct EngineControllers
{
    TransportControl& transport;
    TransportFlags& transportFlags;
    AudioDeviceControl& audioDevice;
    StatusReports& status;
    SessionControl& session;
    SampleControl& samples;
    AnalysisControl& analysis;
    AutomationControl& automation;
    // The session's mutex, which automation touches and recording take inside and a session apply holds while it
    // loads samples: a command that takes it runs elsewhere while it is busy.
    orvantix::platform::RecursivePriorityMutex& sessionMutex;
    RecordingControl& recording;
    TakeControl& takes;
    RenderControl& render;
    LiveControl& live;
    PluginControl& plugins;
    MidiServiceControl& midi;
    EngineMidiControl& engineMidi;
    MidiCaptureControl& capture;
};
