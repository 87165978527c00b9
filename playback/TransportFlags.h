#pragma once
// The transport's flags as the control commands reach them: whether it plays, and looping. TransportState implements
// it. Any thread.

class TransportFlags
{
public:
    virtual ~TransportFlags() = default;

    virtual bool playing() const noexcept = 0;
    virtual void setLooping (bool on) noexcept = 0;
};
