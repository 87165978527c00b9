// The remote map, soft takeover, Mackie Control input and dump_midi_surface.
#include "MemoryMidi.h"
#include "support/PartAccess.h"

using namespace miditest;

namespace
{
// Only outputs are registered here. The tests name input ports such as surf and ctl that no device
// has, and their messages are still routed by the role the preferences give that port id.
struct RemoteControlTest : ::testing::Test, MemoryMidi
{
    void SetUp() override
    {
        devices->addOutputDevice ("surfaceOut");
        devices->addOutputDevice ("otherOut");
    }
};
} // namespace

// The cases share one services object, and takeover state is kept per key. Each case therefore
// uses its own name as the key and starts fresh, while the steps inside a case build on one
// another.
TEST_F (RemoteControlTest, TakeoverModesFollowTheirRules)
{
    struct Case
    {
        // Also the takeover key, so it must be unique: a repeated name would inherit the last
        // position and picked-up state of the earlier case.
        const char* name;
        int mode;
        float current;          // below 0: current equals incoming (remote map, faders)
        std::vector<float> incoming;
        // A negative result can mean "send nothing" because values are limited to 0..1, and 0
        // itself is a value that is sent.
        std::vector<float> sent;   // -1: nothing sent
    };
    // Scaling spreads the control's remaining travel over the parameter's remaining range. Rising
    // from 0.2 to 0.6 with current 0.6 gives 0.6 + 0.4 / 0.8 * 0.4 = 0.8; falling from 0.6 to 0.3
    // with current 0.3 gives 0.3 * 0.3 / 0.6 = 0.15. The travel is measured from the last incoming
    // value, not the last sent one, hence the 0.35 in the last V-pot step.
    const Case cases[] = {
        { "none", 0, -1.0f, { 0.2f, 0.6f, 0.1f }, { 0.2f, 0.6f, 0.1f } },
        { "none, V-pot", 0, 0.5f, { 0.3f, 0.9f }, { 0.3f, 0.9f } },
        // Pickup with current = incoming: the first message of a key is swallowed, every later one passes.
        { "pickup, mapped", 1, -1.0f, { 0.2f, 0.6f, 0.3f }, { -1.0f, 0.6f, 0.3f } },
        // Value scaling with current = incoming: the second message is scaled and picks the key up.
        { "scaling, rising", 2, -1.0f, { 0.2f, 0.6f, 0.61f }, { 0.2f, 0.8f, 0.61f } },
        { "scaling, falling", 2, -1.0f, { 0.6f, 0.3f, 0.31f }, { 0.6f, 0.15f, 0.31f } },
        // A V-pot against 0.5: nothing until the control reaches or crosses it.
        { "pickup, V-pot", 1, 0.5f, { 0.3f, 0.4f, 0.52f, 0.1f }, { -1.0f, -1.0f, 0.52f, 0.1f } },
        { "pickup, V-pot near", 1, 0.5f, { 0.3f, 0.495f, 0.2f }, { -1.0f, 0.495f, 0.2f } },
        { "scaling, V-pot", 2, 0.5f, { 0.3f, 0.35f, 0.1f }, { 0.5f, 0.5f + 0.05f / 0.7f * 0.5f, 0.5f * 0.1f / 0.35f } },
        { "clamped", 0, -1.0f, { 1.7f, -0.5f }, { 1.0f, 0.0f } },
    };
    for (const auto& c : cases)
    {
        MidiServicesTestAccess::takeoverMode (services).store ((uint8_t) c.mode);
        for (size_t i = 0; i < c.incoming.size(); ++i)
        {
            // Passing the incoming value as current means the parameter seems to sit where the
            // control already is, so only the stored state of the key can hold a message back or
            // scale it.
            const float current = c.current < 0.0f ? c.incoming[i] : c.current;
            EXPECT_NEAR (services.applyTakeover (c.name, c.incoming[i], current), c.sent[i], 1e-5) << c.name << " step " << i;
        }
    }
}

// The first call only records a position; the second picks the key up. The last step tells the
// outcomes apart: a key not picked up would be scaled from 0.4 to 0.1 + 0.5 / 0.6 * 0.9 = 0.85,
// while a picked-up one gives 0.9.
TEST_F (RemoteControlTest, TakeoverStatePersistsAcrossModeChanges)
{
    MidiServicesTestAccess::takeoverMode (services).store (1);
    services.applyTakeover ("k", 0.2f, 0.2f);
    EXPECT_NEAR (services.applyTakeover ("k", 0.4f, 0.4f), 0.4f, 1e-6);   // picked up
    MidiServicesTestAccess::takeoverMode (services).store (2);
    EXPECT_NEAR (services.applyTakeover ("k", 0.9f, 0.1f), 0.9f, 1e-6) << "a picked-up key passes in any mode";
}

TEST_F (RemoteControlTest, MackieInputHasFixedMeanings)
{
    // No remote map is set, so each expected event comes from the surface handling alone.
    services.applyPrefs (json (R"({"controlSurfaces":[{"surface":"mackie","input":"surf"}]})"));
    struct Case
    {
        Bytes message;
        // Written as kind/trackId/instanceId/paramId/value, with unused fields left empty. The
        // bank events carry the strip number, counted from 0, in the trackId place.
        std::vector<std::string> events;
    };
    // For faders the MIDI channel selects the strip, so channel 9 has none. For buttons and V-pots
    // the channel is ignored and the number selects the strip: note 23 is 16 + 7, mute on strip 7,
    // and controller 23 is pan on strip 7. A press sends 1.0 whatever its velocity, and a release
    // sends nothing, whether it comes as a note-off or as velocity 0.
    const Case cases[] = {
        { { 0xE0, 0, 127 }, { "trackVolumeBank/0///0.992248" } },   // 16256 / 16383
        { { 0xE7, 127, 127 }, { "trackVolumeBank/7///1.000000" } },
        { { 0xE8, 0, 64 }, {} },                                      // channel 9
        { { 0x90, 94, 127 }, { "transportPlay////1.000000" } },
        { { 0x9F, 0, 1 }, { "trackArmBank/0///1.000000" } },
        { { 0x90, 8, 127 }, { "trackSoloBank/0///1.000000" } },
        { { 0x90, 23, 127 }, { "trackMuteBank/7///1.000000" } },
        { { 0x90, 46, 127 }, { "bankLeft////1.000000" } },
        { { 0x90, 47, 127 }, { "bankRight////1.000000" } },
        { { 0x90, 86, 127 }, { "transportCycle////1.000000" } },
        { { 0x90, 91, 127 }, { "transportRewind////1.000000" } },
        { { 0x90, 92, 127 }, { "transportForward////1.000000" } },
        { { 0x90, 93, 127 }, { "transportStop////1.000000" } },
        { { 0x90, 95, 127 }, { "transportRecord////1.000000" } },
        { { 0x90, 45, 127 }, {} },
        { { 0x90, 90, 127 }, {} },
        { { 0x90, 94, 0 }, {} },
        { { 0x80, 94, 0 }, {} },
        { { 0xB0, 16, 64 }, { "trackPanBank/0///0.503937" } },
        { { 0xB5, 23, 127 }, { "trackPanBank/7///1.000000" } },
        { { 0xB0, 24, 64 }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (eventsFor ("surf", c.message), c.events) << (int) c.message[0] << " " << (int) c.message[1];
}

TEST_F (RemoteControlTest, RemoteMapSendsTheFirstBindingOfASource)
{
    services.applyPrefs (json (R"({"inputPorts":[{"id":"ctl","remote":true}]})"));
    // Two bindings share cc:1:7 to show that the second never fires. The broken entries stand
    // among valid ones and must neither send anything nor disturb their neighbours.
    services.setRemoteMap (json (R"([
        {"source":"cc:1:7","target":{"kind":"trackVolume","trackId":3,"instanceId":"","paramId":""}},
        {"source":"cc:1:7","target":{"kind":"ignored","trackId":"4"}},
        {"source":"note:2:60","target":{"kind":"param","instanceId":"synth","paramId":"cutoff"}},
        {"source":"cc:1:8","target":{"trackId":"no kind"}},
        {"source":"","target":{"kind":"no source"}},
        "not an object",
        {"source":"cc:1:9","target":"not an object"}])"));
    struct Case
    {
        Bytes message;
        std::vector<std::string> events;
    };
    // Value 0 is an ordinary position for a controller and is sent, but velocity 0 on a note is a
    // release and is not. Note 60 arrives with status 0x91, which is channel 2 in the 1-based
    // source text.
    const Case cases[] = {
        { { 0xB0, 7, 127 }, { "trackVolume/3///1.000000" } },
        { { 0xB0, 7, 0 }, { "trackVolume/3///0.000000" } },
        { { 0x91, 60, 64 }, { "param//synth/cutoff/0.503937" } },
        { { 0x91, 60, 0 }, {} },
        { { 0x81, 60, 64 }, {} },
        { { 0xB0, 8, 1 }, {} },
        { { 0xB0, 9, 1 }, {} },
    };
    for (const auto& c : cases)
        EXPECT_EQ (eventsFor ("ctl", c.message), c.events) << (int) c.message[0] << " " << (int) c.message[1];

    // A null map removes the earlier bindings: controller 7, which sent trackVolume above, now
    // sends nothing.
    services.setRemoteMap (json ("null"));
    EXPECT_TRUE (eventsFor ("ctl", { 0xB0, 7, 1 }).empty());
}

TEST_F (RemoteControlTest, DumpSurfaceSendsTheIdentificationOrSaysWhy)
{
    // The slot is the position in this array. Entries that cannot be used keep their place, so the
    // generic surface stays at slot 3 although slots 1 and 2 have nothing to send to.
    services.applyPrefs (json (R"({"controlSurfaces":[
        {"surface":"mackie","output":"surfaceOut"},
        {"surface":"none","output":"surfaceOut"},
        {"surface":"mackie","output":"missing"},
        {"surface":"generic","output":"otherOut"}]})"));
    struct Case
    {
        int slot;
        const char* error;
        const char* port;
        Bytes sent;
    };
    // Slot 4 lies past the listed entries but is still a valid, empty slot, so its error differs
    // from that of 6 and -1. The failing cases watch surfaceOut, which is open, to show that no
    // message strays there.
    const Case cases[] = {
        { 0, "", "surfaceOut", { 0xF0, 0x00, 0x00, 0x66, 0x14, 0x00, 0xF7 } },
        { 3, "", "otherOut", { 0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7 } },
        { 1, "No control surface selected", "surfaceOut", {} },
        { 2, "Surface output port is not open", "surfaceOut", {} },
        { 4, "No control surface selected", "surfaceOut", {} },
        { 6, "Invalid surface slot", "surfaceOut", {} },
        { -1, "Invalid surface slot", "surfaceOut", {} },
    };
    for (const auto& c : cases)
    {
        EXPECT_EQ (services.dumpSurface (c.slot), c.error) << c.slot;
        // Taking the messages also empties the list; otherwise slot 1 would still see what slot 0
        // sent to the same port.
        const auto sent = devices->takeSent (c.port);
        if (c.sent.empty())
            EXPECT_TRUE (sent.empty()) << c.slot;
        else
            EXPECT_EQ (sent, (std::vector<Bytes> { c.sent })) << c.slot;
    }
}
