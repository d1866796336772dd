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
      {0x10, 0x48, 0x01, 321},  // NES 2.0: byte 8's low nibble gives bits 8-11
      {0x40, 0x08, 0x00, 4},    // NES 2.0 with a clean byte 8
      {0xF0, 0xF8, 0xFF, 4095},
      {0x10, 0x4C, 0x69, 1},    // bits 2-3 = 3 is not NES 2.0: the byte-8 rule holds
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MapperNumber(HeaderWith(c.b6, c.b7, c.b8)), c.mapper)
        << std::hex << int{c.b6} << " " << int{c.b7} << " " << int{c.b8};
  }
}

TEST(Sizes, CountsTimesUnitsWithNes2HighBits) {
  struct Case {
    std::uint8_t b4, b5, b7, b9;
    std::int64_t prg, chr;
    bool prg_exponent, chr_exponent;
  };
  const Case cases[] = {
      {1, 1, 0x00, 0x00, 16384, 8192, false, false},
      {16, 17, 0x00, 0x00, 262144, 139264, false, false},
      {2, 3, 0x00, 0x21, 32768, 24576, false, false},      // byte 9 ignored without NES 2.0
      {2, 3, 0x08, 0x21, 4227072, 4218880, false, false},  // NES 2.0 high nibbles: 0x102 and 0x203 units
      {0, 0, 0x08, 0x00, 0, 0, false, false},
      {2, 3, 0x04, 0xFF, 32768, 24576, false, false},      // bits 2-3 = 1: not NES 2.0, byte 9 ignored
      // Exponent form 2^E x (2M + 1): 0x39 is E 14, M 1; 0x0C is E 3, M 0.
      {0x39, 0x0C, 0x08, 0xFF, 49152, 8, true, true},
      {0x39, 0x0C, 0x08, 0x0F, 49152, 98304, true, false},  // only the PRG nibble is Fh: CHR 12 units
      {0x39, 0x0C, 0x08, 0xF0, 933888, 8, false, true},     // only the CHR nibble is Fh: PRG 57 units
      {0xFF, 0xFF, 0x08, 0xFF, 1099511627776, 1099511627776, true, true},  // 2^63 x 7, held at 2^40
  };
  for (const Case& c : cases) {
    Header h{};
    h[kPrgCountAt] = c.b4;
    h[kChrCountAt] = c.b5;
    h[kFlags7At] = c.b7;
    h[kSizeHighAt] = c.b9;
    SCOPED_TRACE(::testing::Message() << std::hex << int{c.b4} << " " << int{c.b5} << " " << int{c.b7} << " "
                                      << int{c.b9});
    EXPECT_EQ(PrgSize(h), c.prg);
    EXPECT_EQ(ChrSize(h), c.chr);
    EXPECT_EQ(PrgSizeIsExponent(h), c.prg_exponent);
    EXPECT_EQ(ChrSizeIsExponent(h), c.chr_exponent);
  }
}

TEST(HeaderFlags, SignatureTrainerAndTags) {
  Header h{'N', 'E', 'S', 0x1B};
  EXPECT_TRUE(HasInesSignature(h));  // any fourth byte
  h[2] = 's';
  EXPECT_FALSE(HasInesSignature(h));
  EXPECT_FALSE(HasTrainer(h));
  h[kFlags6At] = 0x04;
  EXPECT_TRUE(HasTrainer(h));
  EXPECT_FALSE(HasTag(h, kTagAp32));
  SetTag(h, kTagAprg);
  EXPECT_TRUE(HasTag(h, kTagAprg));
  EXPECT_FALSE(HasTag(h, kTagAp32));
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
