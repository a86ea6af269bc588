// ThreadSanitizer (GCC 12) does not see pthread_mutex_clocklock, which
// std::timed_mutex::try_lock_until takes for the steady clock: a lock taken
// so is unknown to it, and its unlock is reported as one of a mutex not
// held. Linked into a build with it only: the call goes through
// pthread_mutex_timedlock, which it sees, at the same moment on the system
// clock.
#include <errno.h>
#include <pthread.h>
#include <time.h>

extern "C" int pthread_mutex_clocklock(pthread_mutex_t* mutex, clockid_t clock, const struct timespec* at) {
  if (clock == CLOCK_REALTIME) return pthread_mutex_timedlock(mutex, at);
  timespec now{}, real{};
  if (clock_gettime(clock, &now) != 0 || clock_gettime(CLOCK_REALTIME, &real) != 0) return EINVAL;
  long long left = (at->tv_sec - now.tv_sec) * 1'000'000'000LL + (at->tv_nsec - now.tv_nsec);
  if (left < 0) left = 0;
  long long until = real.tv_sec * 1'000'000'000LL + real.tv_nsec + left;
  const timespec deadline{static_cast<time_t>(until / 1'000'000'000LL), static_cast<long>(until % 1'000'000'000LL)};
  return pthread_mutex_timedlock(mutex, &deadline);
}
