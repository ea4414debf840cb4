#include <gtest/gtest.h>

#include "protocol/stream.h"

TEST(Stream, FailedReadYieldsZeroAndDoesNotAdvance) {
    uint8_t data[] = {7, 1, 2, 3};
    Stream s(data, sizeof data);
    EXPECT_EQ(s.read_u8(), 7);
    EXPECT_EQ(s.read_u32(), 0u);  // only 3 bytes left
    EXPECT_EQ(s.position(), 1u);
    EXPECT_EQ(s.read_u8(), 1);  // the byte after the failed read
}
