// The daemon's heap after a burst: what clients made it allocate goes back
// to the system once the burst is over.
#pragma once

namespace kolvd {

// At the daemon's start: large buffers come from and go straight back to the
// system, and threads share few heaps, so freed memory is not kept per thread.
void tuneMemory();

// Something was freed; free heap memory is handed back shortly after the
// last such call of a burst.
void released();

}  // namespace kolvd
