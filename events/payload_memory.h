// Every payload copy the core makes (queued events, call threads' Read payloads) comes from here
// and goes back here, so that the blocks can be counted and, in tests, an allocation made to
// fail. Blocks come from the system allocator (malloc). Any thread may call.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload {

// A copy of `size` bytes at `source` (size 0 gives a valid empty block), or null when memory is
// short.
void* Copy(const void* source, size_t size);
// Frees a block that Copy returned; null does nothing.
void Free(void* block);

// Blocks handed out and not yet freed, since the process started, and the bytes the allocator
// holds for them (its block sizes, at least the sizes asked for; the size of a block is asked
// of the allocator, not kept beside it: a header would push every power-of-two payload into the
// allocator's next size class). Both are sums of per-thread counts: exact while no copy or free
// is under way; meanwhile a block freed on one thread may be seen freed before it is seen copied
// on another, so a figure may dip below its true value for a moment.
int64_t LiveBlocks();
int64_t LiveBytes();

// Tests only: the next `count` calls of Copy fail as when memory is short.
void FailNextCopiesForTest(int count);

}  // namespace payload
