// oSIP's memory. Every transaction takes one block of some 15 KB (most of it the SRV record it
// embeds); glibc serves such a request from its large bins and first consolidates all its fast
// bins, so each new transaction paid for the allocator's clean-up. Blocks of exactly that size are
// kept for the next transaction instead; everything else goes to malloc as before.
#pragma once

#include <cstddef>

namespace sipstack::osip {

// Routes oSIP's allocations through the block cache; once per process, before the first transaction.
void installAllocators();
// Keeps no more blocks than were taken since the last call and frees the rest: the stack calls it
// once a second, so that the cache a peak filled goes back once the load is gone (2 MB when full).
void trimCachedBlocks();
// For tests: blocks kept for reuse now.
size_t cachedTransactionBlocks();

}  // namespace sipstack::osip
