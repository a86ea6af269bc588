// Detached tasks on threads that are kept a while after their task, so that
// the next task (a connection, an engine child's reader) finds one waiting
// instead of paying for a new thread and its stack.
#pragma once

#include <cstddef>
#include <functional>

#include "desktop/result.h"

namespace kolvd {

// Connection threads get kConnectionStack: enough for the JSON reader's
// deepest values.
inline constexpr size_t kConnectionStack = 2 * 1024 * 1024;

// Runs fn on a thread of its own with the given stack, detached: a waiting
// thread of that stack size when there is one, else a new one. fn is
// destroyed as soon as it has run, so nothing it holds is kept by an idle
// thread.
Error spawn(std::function<void()> fn, size_t stack = kConnectionStack);

// How many threads of that stack size, and of all sizes, wait for a task
// now (for tests). At most four wait in all.
size_t idleWorkers(size_t stack);
size_t idleWorkers();

}  // namespace kolvd
