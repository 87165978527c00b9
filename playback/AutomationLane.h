#pragma once
// Compiled automation lanes: built from a session on the message or control thread, evaluated on the
// audio thread (or an offline render thread) without allocation or lock.

#include "session/SessionIR.h"

#include <cstdint>
#include <functional>
#include <vector>

// One compiled lane: a plain fixed-size record, so the audio thread reads it without allocating.
struct RtAutomationEnvelope
{
    static constexpr int maxEvents = 2048;

    int32_t laneId = 0;
    AutomationTargetDesc target;
    AutomationRole role = AutomationRole::automation;
    AutomationValueKind valueKind = AutomationValueKind::floatValue;
    AutomationInterpKind interpKind = AutomationInterpKind::curve;
    bool disabled = false;
    bool isClipLane = false;
    bool linked = true;
    bool hasLoop = false;
    bool loopOn = false;
    double loopStartBeat = 0.0, loopEndBeat = 0.0;
    double clipStartBeat = 0.0;
    double clipLengthBeats = 0.0;
    char clipId[64] {};
    float defaultValue = 0.5f;
    int32_t eventCount = 0;
    AutomationEvent events[maxEvents];
};

// Where an envelope of the session lives and what its lane is seeded with; the compile order of the
// session's envelopes is the order in which forEachAutomationLane visits them.
struct AutomationLaneSource
{
    const AutomationEnvelope* envelope = nullptr;
    bool isClipLane = false;
    double clipStartBeat = 0.0;
    double clipLengthBeats = 0.0;
    float defaultValue = 0.5f;
};

// Visits every envelope that yields a lane (targetId at least 1, at least one event), in compile order:
// per track its own envelopes, then each audio clip's, then each MIDI clip's; then each group's; then the
// master's. The visitor returns false to stop. Message or control thread.
void forEachAutomationLane (const SessionIR& session, const std::function<bool (const AutomationLaneSource&)>& visit);

// Fills a lane from its source: the first maxEvents events in their order, the rest dropped.
void buildAutomationLane (RtAutomationEnvelope& lane, const AutomationLaneSource& source) noexcept;

// The lanes of the whole session in compile order (all of them; installing keeps the first 256).
std::vector<RtAutomationEnvelope> compileSessionAutomation (const SessionIR& session);

// The value of the cubic segment through (0,0), (x1,y1), (x2,y2), (1,1) at x, single precision.
// Audio thread: no allocation.
float evalCurveY (float x, const AutomationCurve& handles) noexcept;

// Evaluates the lane at an arrangement beat. False when the lane is silent there (a clip lane outside its
// clip, or no events). Bool lanes give 0 or 1, enum lanes a whole number. Audio thread: no allocation.
bool evaluateAutomationLane (const RtAutomationEnvelope& lane, double beat, float& value) noexcept;
