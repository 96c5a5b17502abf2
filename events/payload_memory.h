// Every payload copy the core makes (queued events, call threads' Read payloads) comes from here
// and goes back here, so that the blocks can be counted and, in tests, an allocation made to
// fail. Blocks come from the block recycler, which hands freed blocks back to the threads that
// allocate. Each copy has kRoom bytes in front of it
// that belong to whoever holds the copy (the event queue keeps its entry there, so a queued event
// is one allocation). Any thread may call.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace payload {

// Bytes in front of every copy, kept aligned as malloc aligns a block.
constexpr size_t kRoom = 208;

// A copy of `size` bytes at `source` (size 0 gives a valid empty block), or null when memory is
// short.
void* Copy(const void* source, size_t size);
// The kRoom bytes in front of a copy that Copy returned.
inline void* RoomOf(void* copy) {
  return static_cast<char*>(copy) - kRoom;
}
// Frees a block that Copy returned, with its room; null does nothing.
void Free(void* block);

// Blocks handed out and not yet freed, since the process started.
int64_t LiveBlocks();

// Tests only: the next `count` calls of Copy fail as when memory is short.
void FailNextCopiesForTest(int count);

}  // namespace payload
