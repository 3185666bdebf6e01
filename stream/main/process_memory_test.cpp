#include "main/process_memory.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <cstring>

namespace {

// A picture-sized block that came and went does not send later big blocks
// into the heaps: each is still mapped apart, so freeing it gives it back.
// Not in a sanitizer's build: its allocator stands in for glibc's.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(ProcessMemory, BigBlocksStayMappedApartAfterABiggerOneWasFreed) {
    tw::settle_process_memory();
    void* frame = std::malloc(8u << 20);
    ASSERT_NE(frame, nullptr);
    std::memset(frame, 1, 8u << 20);
    std::free(frame);
    const struct mallinfo2 before = mallinfo2();
    void* planes = std::malloc(3u << 20);
    ASSERT_NE(planes, nullptr);
    std::memset(planes, 2, 3u << 20);
    const struct mallinfo2 during = mallinfo2();
    EXPECT_EQ(during.hblks, before.hblks + 1) << "the 3 MB block is mapped on its own";
    EXPECT_GE(during.hblkhd, before.hblkhd + (3u << 20));
    std::free(planes);
    EXPECT_EQ(mallinfo2().hblks, before.hblks) << "and given back when freed";
    // Blocks under the threshold come from the heap as before.
    void* small = std::malloc(64u << 10);
    EXPECT_EQ(mallinfo2().hblks, before.hblks);
    std::free(small);
}
#endif

}  // namespace
