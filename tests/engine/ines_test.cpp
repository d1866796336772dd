// The header rules: mapper number from bytes 6-8, and the supported mapper set.
#include <gtest/gtest.h>

#include "engine/ines.h"

namespace quillfold::ines {
namespace {

Header HeaderWith(std::uint8_t b6, std::uint8_t b7, std::uint8_t b8) {
  Header h{};
  h[kFlags6At] = b6;
  h[kFlags7At] = b7;
  h[kDirtyAt] = b8;
  return h;
}

TEST(MapperNumber, CombinesNibblesUnlessByte8IsSet) {
  struct Case {
    std::uint8_t b6, b7, b8;
    int mapper;
  };
  const Case cases[] = {
      {0x10, 0x40, 0x00, 65},   // both nibbles
      {0x10, 0x44, 0x69, 1},    // byte 8 set: byte 7 ignored
      {0x4F, 0x0F, 0x00, 4},    // low nibbles of 6 and 7 are flags, not mapper bits
      {0xF0, 0xF0, 0x00, 255},
      {0xF0, 0xF0, 0x01, 15},
      {0x40, 0xB0, 0x00, 180},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapperNumber(HeaderWith(c.b6, c.b7, c.b8)), c.mapper)
        << std::hex << int{c.b6} << " " << int{c.b7} << " " << int{c.b8};
  }
}

TEST(SupportedMappers, ExactlyTheListedTwelve) {
  int supported = 0;
  for (int mapper = 0; mapper <= 255; ++mapper) supported += IsSupportedMapper(mapper) ? 1 : 0;
  EXPECT_EQ(supported, 12);
  for (const int mapper : {0, 1, 2, 3, 4, 7, 9, 11, 66, 71, 99, 180}) EXPECT_TRUE(IsSupportedMapper(mapper)) << mapper;
  for (const int mapper : {5, 6, 8, 10, 12, 65, 181, 255}) EXPECT_FALSE(IsSupportedMapper(mapper)) << mapper;
}

TEST(LittleEndian, ThreeByteLengthRoundTrips) {
  std::array<std::uint8_t, 4> bytes{0xEE, 0xEE, 0xEE, 0xEE};
  WriteLe(bytes, 0, 3, 300);
  EXPECT_EQ(bytes, (std::array<std::uint8_t, 4>{0x2C, 0x01, 0x00, 0xEE}));
  EXPECT_EQ(ReadLe(bytes, 0, 3), 300u);
}

}  // namespace
}  // namespace quillfold::ines
