// The stand-in allocator (liborvane_common_foundation_core_util): its C++ side.
//
// vql_calloc / vql_free (zel/host_api.h) keep an account of every block: the
// live blocks with their sizes, every call in order, and each misuse as a
// Problem instead of a crash: a double free, a free of a pointer that never
// came from vql_calloc (neither is passed on to the C library), a free of
// null, a count x size that overflows. A test hook makes the next calloc(s)
// return null, as an exhausted host allocator would.
//
// The account is process-wide and guarded by a lock. Blocks come from
// std::calloc unless a backing is installed (the conformance check puts each
// block on pages of its own, to write-protect it while methods run).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "export.hpp"

namespace zelhost::alloc {

struct Block {
    const void* ptr;
    std::size_t size;  // bytes requested (count x size)
    bool backed = false;  // from the backing installed by set_backing
};

// One call to the allocator, in order.
struct Call {
    enum Kind { Calloc, Free } kind;
    const void* ptr;  // returned by vql_calloc (null when failed) / passed to vql_free
    std::size_t count = 0, size = 0;  // vql_calloc's arguments
};

struct Problem {
    enum Kind { DoubleFree, UnknownFree, NullFree, Overflow } kind;
    const void* ptr;
    std::string what;  // readable, e.g. "double free of 0x55d0c2a0"
};

ZELHOST_CU_API std::vector<Block> live_blocks();
// The calls and problems since the last reset() (or process start).
ZELHOST_CU_API std::vector<Call> calls();
// calls().size(), and calls() from index `first` on, without copying the
// rest (a network of many instances records calls in the tens of thousands).
ZELHOST_CU_API std::size_t calls_recorded();
ZELHOST_CU_API std::vector<Call> calls_since(std::size_t first);
ZELHOST_CU_API std::vector<Problem> problems();
// Forgets calls and problems; live blocks stay live (and stay tracked).
ZELHOST_CU_API void reset();
// Makes the next n vql_calloc calls return null without allocating.
ZELHOST_CU_API void fail_next_calloc(int n = 1);
// Calls to the allocator since process start (never reset): a clock to order
// allocator calls against other events.
ZELHOST_CU_API std::size_t call_count();

// Where new blocks come from: allocate(bytes) returns zero-filled memory or
// null, release(ptr, bytes) gives it back. Each block is released by the
// backing it came from. Null functions restore std::calloc / std::free.
using AllocateFn = void* (*)(std::size_t bytes);
using ReleaseFn = void (*)(void* ptr, std::size_t bytes);
ZELHOST_CU_API void set_backing(AllocateFn allocate, ReleaseFn release);

}  // namespace zelhost::alloc
