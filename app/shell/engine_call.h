// Every call into a linked C library runs through that library's serial executor.
#pragma once

#include <utility>

#include "engine_queue.h"

namespace tpshell {

template <typename F>
auto onEngine(EngineQueue::Lib lib, F &&f) {
  return EngineQueue::sync(lib, std::forward<F>(f));
}

}  // namespace tpshell
