// Memory blocks for payload copies, recycled across threads. A payload copy is made on the
// posting thread and usually freed on the delivery thread; freed to the allocator there, every
// block would travel through the allocator's shared lists, and the poster would write its next
// copy into memory it has not touched for a while. Instead a freed block goes onto a lock-free
// list of its size class, and the next allocation of that class on any thread takes the whole
// list into a cache of that thread's own and hands the blocks out from there: with one poster,
// the copies go back to the thread that made them, as a return path would carry them.
//
// Sizes are rounded up to classes of four steps per power of two (at most a quarter wasted);
// blocks over 4 MiB, and frees while more than 32 MiB wait on the shared lists, go straight back
// to the allocator. A thread's cache is freed when the thread ends. In AddressSanitizer builds
// nothing is recycled, so that a use of a freed copy is still caught.
// Any thread may call Allocate and Release.
#pragma once

#include <stddef.h>

namespace block_recycler {

// A block of at least `bytes`, aligned as malloc aligns, or null when memory is short.
void* Allocate(size_t bytes);
// Gives back a block that Allocate returned; null does nothing.
void Release(void* block);

}  // namespace block_recycler
