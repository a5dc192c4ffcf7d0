#include "agent_backend.h"

namespace tpshell {

void agentFillLibrarySlots(tpctl_backend &) {}

}  // namespace tpshell
