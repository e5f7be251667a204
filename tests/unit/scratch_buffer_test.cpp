// The memory a loaded copy lends to the message in hand: one borrower at a
// time, a bound on what it keeps, secrets wiped when given back.
#include <cstring>

#include <gtest/gtest.h>

#include "util/byte_buffer.h"

namespace cv {
namespace {

TEST(ScratchBufferTest, LendsToOneBorrowerAtATimeAndWipesSecrets) {
    ScratchBuffer scratch;
    const uint8_t* lentAt = nullptr;
    {
        ByteBuffer outer(&scratch), nested(&scratch);
        ASSERT_TRUE(outer.allocate(64));
        lentAt = outer.data();
        std::memset(outer.data(), 0xA5, 64);
        // A message handled inside the handling of another gets its own memory.
        ASSERT_TRUE(nested.allocate(64));
        EXPECT_NE(nested.data(), outer.data());
        for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(nested.data()[i], 0) << "zero bytes, as promised";
        std::memset(nested.data(), 0x5A, 64);
        EXPECT_EQ(outer.data()[0], 0xA5);
    }
    EXPECT_EQ(scratch.capacity(), 64u) << "kept for the next message";
    // Given back: the next borrower gets the same memory, and the secret in it is gone.
    ScratchLease open(&scratch, ScratchLease::Contents::open);
    ASSERT_TRUE(open.allocate(64, false));
    EXPECT_EQ(open.data(), lentAt);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(open.data()[i], 0) << i;
}

TEST(ScratchBufferTest, KeepsNothingAboveItsBound) {
    ScratchBuffer scratch;
    ScratchLease large(&scratch);
    ASSERT_TRUE(large.allocate(ScratchBuffer::kKeepBytes + 1, false));
    large.release();
    EXPECT_EQ(scratch.capacity(), 0u);
    ASSERT_TRUE(large.allocate(ScratchBuffer::kKeepBytes, false));
    large.release();
    EXPECT_EQ(scratch.capacity(), ScratchBuffer::kKeepBytes);
}

} // namespace
} // namespace cv
