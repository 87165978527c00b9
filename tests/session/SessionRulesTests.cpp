// The session's rules and the parts that size themselves by them: every part's count, beat limit and default gain
// must be the rule's, or a session the checks let through would overrun a part's fixed arrays or play differently
// live and in a render.

#include "engine/HostEngine.h"
#include "mix/MixerGraph.h"
#include "mix/PathDelays.h"
#include "mix/TelemetrySink.h"
#include "mix/TrackChains.h"
#include "playback/AutomationPlayer.h"
#include "playback/ClipScheduler.h"
#include "playback/MixerOverride.h"
#include "playback/RtGraph.h"
#include "render/OfflineRenderRequest.h"
#include "session/SessionIR.h"
#include "session/SessionLimits.h"
#include "session/SessionRules.h"

#include <gtest/gtest.h>
#include <cmath>
#include <limits>
#include <type_traits>

namespace R = SessionRules;

static_assert (SessionLimits::kTracks == R::maxTracks && SessionLimits::kGroups == R::maxGroups
               && SessionLimits::kReturns == R::maxReturns && SessionLimits::kSendsPerEntity == R::maxSends);
static_assert (HostEngine::maxTracks == R::maxTracks && HostEngine::maxGroups == R::maxGroups
               && HostEngine::maxReturns == R::maxReturns);
static_assert (TrackChains::maxTracks == R::maxTracks && TrackChains::maxGroups == R::maxGroups
               && TrackChains::maxReturns == R::maxReturns);
static_assert (AutomationBlockOutputs::maxTracks == R::maxTracks && AutomationBlockOutputs::maxGroups == R::maxGroups);
static_assert (PathDelays::tracks == R::maxTracks && PathDelays::sends == R::maxSends);
static_assert (MixerGraph::trackRings == R::maxTracks && TelemetrySink::maxLanes == R::maxTracks
               && ClipScheduler::maxLanePeaks == R::maxTracks);
static_assert (RtTrackView::maxSends == R::maxSends && kSessionSendSlots == R::maxSends
               && std::extent_v<decltype (MixerOverride::sends)> == (size_t) R::maxSends);
static_assert (OfflineRender::maxRequestBeats == R::maxBeats);
static_assert (R::tempoSpan == 260.0 && R::minTempo + R::tempoSpan == R::maxTempo);

TEST (SessionRules, DefaultGainsAreTheRules)
{
    EXPECT_EQ (SessionTrackMixerIR {}.gain, R::defaultTrackGain);
    EXPECT_EQ (SessionTrackMixerIR {}.pan, R::defaultPan);
    EXPECT_EQ (SessionIR {}.masterMixer.gain, R::defaultMasterGain);
    EXPECT_EQ (RtTrackView {}.gain, R::defaultTrackGain);
    EXPECT_EQ (RtGroupView {}.gain, R::defaultTrackGain);
    EXPECT_EQ (MixerOverride {}.gain, R::defaultTrackGain);
    const auto graph = std::make_unique<RtGraph>();
    EXPECT_EQ (graph->masterGain, R::defaultMasterGain);
    EXPECT_EQ (SessionIR {}.bpm, R::defaultTempo);
    EXPECT_EQ (SessionIR {}.arrangementBeats, R::defaultArrangementBeats);
}

TEST (SessionRules, TempoClampsAndFallsBack)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Row { double in, clamped, played; };
    const Row rows[] = { { 20.0, 40.0, 40.0 }, { 1000.0, 300.0, 300.0 }, { 97.5, 97.5, 97.5 },
                         { inf, 300.0, 120.0 }, { -inf, 40.0, 120.0 } };
    for (const auto& r : rows)
    {
        EXPECT_EQ (R::clampTempo (r.in), r.clamped) << r.in;
        EXPECT_EQ (R::tempoOrDefault (r.in), r.played) << r.in;
    }
    // The plain clamp passes not-a-number on (the tempo follower's smoothing checks for it); the played tempo never.
    EXPECT_TRUE (std::isnan (R::clampTempo (nan)));
    EXPECT_EQ (R::tempoOrDefault (nan), 120.0);
}
