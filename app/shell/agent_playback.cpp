#include "agent_backend.h"

namespace tpshell {

void agentFillPlaybackSlots(tpctl_backend &) {}

}  // namespace tpshell
