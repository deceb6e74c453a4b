// oSIP's transaction blocks: a block given back is kept for the next transaction, and the once-a-second
// trim keeps only as many as the last second took, so that what a peak filled goes back when it ends.
#include <gtest/gtest.h>

#include <osip2/osip.h>

#include <vector>

#include "OsipMemory.h"

using namespace sipstack;

namespace {
// osip_free is a macro that names its argument twice.
void TakeAndGiveBack(size_t size) {
  void* block = osip_malloc(size);
  osip_free(block);
}
}  // namespace

TEST(OsipMemory, KeptBlocksGoBackOnceTheyAreNoLongerTaken) {
  osip::installAllocators();
  osip::trimCachedBlocks();
  osip::trimCachedBlocks();  // nothing taken since the first: none kept
  ASSERT_EQ(osip::cachedTransactionBlocks(), 0u);

  std::vector<void*> blocks;
  for (int i = 0; i < 10; ++i) blocks.push_back(osip_malloc(sizeof(osip_transaction_t)));
  for (void* block : blocks) osip_free(block);
  EXPECT_EQ(osip::cachedTransactionBlocks(), 10u);

  // Three taken again since: ten were taken in the period, so all ten stay ...
  for (int i = 0; i < 3; ++i) TakeAndGiveBack(sizeof(osip_transaction_t));
  osip::trimCachedBlocks();
  EXPECT_EQ(osip::cachedTransactionBlocks(), 10u);
  // ... three taken in the next one, three stay; none in the one after, none stays.
  for (int i = 0; i < 3; ++i) TakeAndGiveBack(sizeof(osip_transaction_t));
  osip::trimCachedBlocks();
  EXPECT_EQ(osip::cachedTransactionBlocks(), 3u);
  osip::trimCachedBlocks();
  EXPECT_EQ(osip::cachedTransactionBlocks(), 0u);

  // Other sizes never stay.
  TakeAndGiveBack(64);
  EXPECT_EQ(osip::cachedTransactionBlocks(), 0u);
}
