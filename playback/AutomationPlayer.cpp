#include "playback/AutomationPlayer.h"

AutomationPlayer::AutomationPlayer() : lanes (new Lane[(size_t) maxLanes]) {}
