// Never built: the suite compiles it with the app's own options, once with
// a task dropped on the floor, which must not build, and once awaited.
#include <qcoro/qcorotask.h>

namespace {

QCoro::Task<int> work() { co_return 1; }

QCoro::Task<> caller() {
#ifdef KOLV_DROP_TASK
  work();
  co_return;
#else
  co_await work();
#endif
}

}  // namespace

void start() { static_cast<void>(caller()); }
