#include "platform/sys/memory.h"

#include <mutex>

#if defined(KOV_WITH_MIMALLOC)
#include <mimalloc.h>
#elif defined(__GLIBC__)
#include <malloc.h>
#endif

namespace kov::sys {

void hand_back_free_memory() {
#if defined(KOV_WITH_MIMALLOC)
  // What is freed waits a moment before it is given back, so that memory freed and taken again soon
  // after costs nothing; the wait is lifted for this one collection. The delays are the process's own
  // settings: two workers handing back at once must not leave them lifted for good.
  static std::mutex lifting;
  std::lock_guard lock(lifting);
  const long delay = mi_option_get(mi_option_decommit_delay);
  const long segment_delay = mi_option_get(mi_option_segment_decommit_delay);
  mi_option_set(mi_option_decommit_delay, 0);
  mi_option_set(mi_option_segment_decommit_delay, 0);
  mi_collect(true);
  mi_option_set(mi_option_decommit_delay, delay);
  mi_option_set(mi_option_segment_decommit_delay, segment_delay);
#elif defined(__GLIBC__)
  malloc_trim(0);
#endif
}

}  // namespace kov::sys
