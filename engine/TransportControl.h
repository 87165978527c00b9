#pragma once
// The transport as the control commands drive it: play, stop, seek, tempo and time signature. The engine implements
// it (engine/HostEngine.h says what each does); the transport's flags are read and set through TransportFlags.

class TransportControl
{
public:
    virtual ~TransportControl() = default;

    virtual void play() = 0;
    virtual void stop() = 0;
    virtual void seekBeats (double targetBeats) = 0;
    virtual void setBpm (double requestedBpm) = 0;
    virtual void setTimeSig (int numerator, int denominator) = 0;
};
