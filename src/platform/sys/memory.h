// What the process keeps of the memory it has freed.
#pragma once

namespace kov::sys {

// Hands back to the system the memory this thread has freed and what the allocator keeps in reserve
// for every thread. The allocator keeps freed memory to serve the next allocations quickly, and lets
// it go only as the thread that freed it allocates again: a process left alone after a big piece of
// work would hold that work's memory for good. It walks the thread's heap, and the next allocations
// map their memory in again: for the end of a big piece of work, not after every small one.
void hand_back_free_memory();

}  // namespace kov::sys
