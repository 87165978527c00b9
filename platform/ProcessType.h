#pragma once
// The process's presentation to the desktop. On Linux there is no Dock and no menu bar to hide,
// and a windowless program has nothing to bring to the front, so all three are no-ops here.

namespace orvantix::platform
{

inline void becomeBackgroundApplication() noexcept {}
inline void becomeForegroundApplication() noexcept {}
inline void bringApplicationToFront() noexcept {}

} // namespace orvantix::platform
