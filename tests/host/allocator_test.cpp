// The stand-in allocator reports misuse instead of crashing.
#include <gtest/gtest.h>

#include "allocator.hpp"

using namespace zelhost;

// Takes one block through its whole life, then makes three misuses whose records must come back in
// the order they were made. The live count is compared with a baseline instead of zero, so blocks
// that were already live do not disturb it.
TEST(Allocator, AccountsBlocksAndReportsMisuse) {
    alloc::reset();
    const std::size_t live0 = alloc::live_blocks().size();
    auto* p = static_cast<double*>(vql_calloc(1, 24));
    ASSERT_NE(p, nullptr);
    // The 24 bytes hold three doubles, so p[2] is the last one.
    EXPECT_EQ(p[0], 0.0);
    EXPECT_EQ(p[2], 0.0);
    EXPECT_EQ(alloc::live_blocks().size(), live0 + 1);
    vql_free(p);
    EXPECT_EQ(alloc::live_blocks().size(), live0);
    EXPECT_TRUE(alloc::problems().empty());

    vql_free(p);  // double free: reported, not passed on
    int local = 0;
    vql_free(&local);  // never allocated
    vql_free(nullptr);
    const auto pr = alloc::problems();
    ASSERT_EQ(pr.size(), 3u);
    EXPECT_EQ(pr[0].kind, alloc::Problem::DoubleFree);
    EXPECT_EQ(pr[1].kind, alloc::Problem::UnknownFree);
    EXPECT_EQ(pr[2].kind, alloc::Problem::NullFree);
}

TEST(Allocator, FailNextCallocAndOverflowReturnNull) {
    alloc::reset();
    alloc::fail_next_calloc(1);
    EXPECT_EQ(vql_calloc(1, 8), nullptr);
    void* q = vql_calloc(1, 8);
    EXPECT_NE(q, nullptr);
    vql_free(q);
    // The product does not fit size_t. The forced failure above leaves no problem record, so
    // Overflow is the only one.
    EXPECT_EQ(vql_calloc(SIZE_MAX / 2, 4), nullptr);
    ASSERT_EQ(alloc::problems().size(), 1u);
    EXPECT_EQ(alloc::problems()[0].kind, alloc::Problem::Overflow);
    const auto calls = alloc::calls();
    // The free is logged too: failed calloc, good calloc, free, overflowing calloc.
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].ptr, nullptr);
    EXPECT_EQ(calls[1].size, 8u);
}
