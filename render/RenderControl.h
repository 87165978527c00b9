#pragma once
// The offline renders as the control commands start and cancel them. OfflineRenderer implements it
// (render/OfflineRenderer.h says what a render refuses and returns).

#include "render/RenderRequest.h"

#include <atomic>

class RenderControl
{
public:
    virtual ~RenderControl() = default;

    virtual RenderResult bounce (const RenderRequest& request, std::atomic<bool>* renderStarted) = 0;
    // Any thread.
    virtual void requestCancel() = 0;
};
