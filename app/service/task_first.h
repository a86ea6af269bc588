// Read before any other header of every file of the app, its host and its
// tests (the build passes it with -include): a coroutine whose task is
// dropped loses the failure it ends with, so the task type is [[nodiscard]].
// This is its first declaration; QCoro's own declarations come after it and
// keep the attribute. With -Werror=unused-result a dropped task is a build
// error: a task is awaited, kept, or handed to kolv::unawaited (task.h).
#pragma once

namespace QCoro {
template <typename T>
class [[nodiscard]] Task;
}  // namespace QCoro
