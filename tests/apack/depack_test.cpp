// The depacker turns every known stream into its data exactly, and answers
// corrupt, truncated and oversized streams with the right status, never
// reading or writing out of bounds.
#include <gtest/gtest.h>

#include <string_view>

#include "apack/apack.h"
#include "test_data.h"

namespace apack {
namespace {

using test::StreamWriter;

Bytes FromText(std::string_view text) { return Bytes(text.begin(), text.end()); }

const Bytes kFoxStream = {0x54, 0x00, 0x68, 0x65, 0x20, 0x71, 0x75, 0x69, 0x63, 0x6B, 0xEC, 0x62,
                          0x0E, 0x72, 0x6F, 0x77, 0x6E, 0xCE, 0x66, 0xAE, 0x78, 0x80, 0x6A, 0x75,
                          0x6D, 0x70, 0x73, 0xED, 0xE4, 0x76, 0x65, 0x75, 0x72, 0x60, 0x74, 0x3F,
                          0x6C, 0x61, 0x7A, 0x79, 0xEA, 0x64, 0xFE, 0x67, 0xC0, 0x00};
const Bytes kHelloFile = {0x41, 0x50, 0x33, 0x32, 0x18, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00,
                          0xBC, 0x9A, 0x62, 0x9B, 0x0B, 0x00, 0x00, 0x00, 0x85, 0x11, 0x4A, 0x0D,
                          0x68, 0x38, 0x65, 0x6C, 0x8E, 0x6F, 0x20, 0x77, 0x6E, 0x72, 0xEC, 0x64,
                          0x00};

TEST(DepackVectors, FormatPageStreams) {
  const DecodeResult fox = Decompress(kFoxStream);
  ASSERT_EQ(fox.status, Status::kOk);
  EXPECT_EQ(fox.data, FromText("The quick brown fox jumps over the lazy dog"));
  EXPECT_EQ(fox.consumed, kFoxStream.size());

  // Bytes after the end marker are not read.
  Bytes padded = kFoxStream;
  padded.push_back(0x55);
  EXPECT_EQ(Decompress(padded).consumed, kFoxStream.size());

  const DecodeResult hello = Decompress(kHelloFile);
  ASSERT_EQ(hello.status, Status::kOk);
  EXPECT_EQ(hello.data, FromText("hello world"));
  EXPECT_EQ(hello.consumed, kHelloFile.size());
}

TEST(DepackVectors, HandWrittenStreams) {
  // Streams written item by item from the format's rules, with the data each
  // must give; together they hold every kind of item.
  int items[static_cast<int>(test::Item::kCount)] = {};
  for (const test::NamedStream& vector : test::HandVectors()) {
    SCOPED_TRACE(vector.name);
    const Bytes& stream = vector.stream.stream();
    const DecodeResult result = Decompress(stream);
    ASSERT_EQ(result.status, Status::kOk);
    ASSERT_EQ(result.data.size(), vector.stream.data().size());
    EXPECT_TRUE(result.data == vector.stream.data());
    EXPECT_EQ(result.consumed, stream.size());
    for (int item = 0; item < static_cast<int>(test::Item::kCount); ++item) {
      items[item] += vector.stream.count(static_cast<test::Item>(item));
    }
  }
  for (int item = 0; item < static_cast<int>(test::Item::kCount); ++item) {
    EXPECT_GT(items[item], 0) << "no " << test::ItemName(static_cast<test::Item>(item));
  }
}

#if QUILLFOLD_HAVE_SHARED
// The vectors beside the format page, written by an independent compressor.
TEST(DepackVectors, SharedVectorPairs) {
  const auto shared = test::SharedDir();
  ASSERT_TRUE(shared) << "the shared reference folder was there when the tests were configured";
  int pairs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(*shared / "aplib-vectors")) {
    if (entry.path().extension() != ".ap") continue;
    SCOPED_TRACE(entry.path().filename().string());
    const auto stream = test::ReadFile(entry.path());
    auto original_path = entry.path();
    const auto original = test::ReadFile(original_path.replace_extension());
    ASSERT_TRUE(stream && original);
    const DecodeResult result = Decompress(*stream);
    ASSERT_EQ(result.status, Status::kOk);
    EXPECT_EQ(result.data, *original);
    EXPECT_EQ(result.consumed, stream->size());
    ++pairs;
  }
  EXPECT_GT(pairs, 0);
}
#endif

TEST(DepackItems, EveryItemKind) {
  // "ab" literals, zero byte, single byte 2 back, short match, normal match,
  // literal, repeat match; each step checked against what it must append.
  const Bytes stream = StreamWriter()
                           .Byte('a')
                           .Literal('b')
                           .Single(0)               // 00
                           .Single(2)               // b
                           .Short(3 << 1 | 1)       // 3 bytes at offset 3: "b\0b"
                           .Normal(2, 5, 2)         // after a match h 2 is high 0: offset 5, length 4: "\0bb\0"
                           .Literal('c')
                           .Repeat(3)               // offset 5 again: "\0bb"
                           .End()
                           .bytes();
  const DecodeResult result = Decompress(stream);
  ASSERT_EQ(result.status, Status::kOk);
  const Bytes expected = {'a', 'b', 0, 'b', 'b', 0, 'b', 0, 'b', 'b', 0, 'c', 0, 'b', 'b'};
  EXPECT_EQ(result.data, expected);
  EXPECT_EQ(result.consumed, stream.size());
}

TEST(DepackItems, HighOffsetPartDependsOnLastItem) {
  // After a match the gamma 2 means high part 0, not a repeat.
  Bytes data(300);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  StreamWriter writer;
  writer.Byte(data[0]);
  for (std::size_t i = 1; i < 300; ++i) writer.Literal(data[i]);
  writer.Normal(3 + 1, 44, 2);  // after a literal: h 4 = high 1, offset 300, length 2
  writer.Normal(2 + 0, 200, 2);  // after a match: h 2 = high 0, offset 200, length 2
  writer.End();
  const DecodeResult result = Decompress(writer.bytes());
  ASSERT_EQ(result.status, Status::kOk);
  ASSERT_EQ(result.data.size(), 304u);
  EXPECT_EQ(result.data[300], data[0]);
  EXPECT_EQ(result.data[301], data[1]);
  EXPECT_EQ(result.data[302], result.data[102]);
  EXPECT_EQ(result.data[303], result.data[103]);
}

TEST(DepackItems, LengthBiasByOffsetClass) {
  struct Case {
    std::uint32_t offset;
    std::uint32_t code;
    std::size_t length;
  };
  const Case cases[] = {{127, 2, 4},   {128, 2, 2},   {1279, 2, 2}, {1280, 2, 3},
                        {31999, 2, 3}, {32000, 2, 4}, {70000, 5, 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.offset);
    StreamWriter writer;
    writer.Byte(0);
    for (std::uint32_t i = 1; i < c.offset; ++i) writer.Literal(static_cast<std::uint8_t>(i));
    writer.Normal(3 + (c.offset >> 8), static_cast<std::uint8_t>(c.offset), c.code).End();
    const DecodeResult result = Decompress(writer.bytes());
    ASSERT_EQ(result.status, Status::kOk);
    ASSERT_EQ(result.data.size(), c.offset + c.length);
    for (std::size_t i = 0; i < c.length; ++i) {
      EXPECT_EQ(result.data[c.offset + i], static_cast<std::uint8_t>(i));
    }
  }
}

Bytes FoxPacked() { return Compress(FromText("The quick brown fox jumps over the lazy dog")); }

TEST(DepackErrors, EveryTruncationIsReported) {
  for (const Bytes& stream : {kFoxStream, Compress(Bytes(5000, 7)), FoxPacked()}) {
    for (std::size_t size = 0; size < stream.size(); ++size) {
      const DecodeResult result = Decompress(std::span(stream).first(size));
      EXPECT_EQ(result.status, Status::kTruncated) << "prefix of " << size;
      EXPECT_LE(result.consumed, size);
    }
  }
}

TEST(DepackErrors, CorruptStreams) {
  struct Case {
    const char* what;
    Bytes stream;
  };
  const Case cases[] = {
      {"repeat before any match", StreamWriter().Byte(1).Literal(2).Repeat(2).End().bytes()},
      {"normal match before the start", StreamWriter().Byte(1).Literal(2).Normal(3, 3, 2).End().bytes()},
      {"normal match offset 0", StreamWriter().Byte(1).Literal(2).Normal(3, 0, 2).End().bytes()},
      {"far offset", StreamWriter().Byte(1).Literal(2).Normal(1000, 1, 2).End().bytes()},
      {"short match before the start", StreamWriter().Byte(1).Literal(2).Short(3 << 1).End().bytes()},
      {"single byte before the start", StreamWriter().Byte(1).Single(2).End().bytes()},
      {"offset gamma wider than 32 bits",
       StreamWriter().Byte(1).Literal(2).Normal(std::uint64_t{1} << 40, 1, 2).End().bytes()},
      {"length gamma wider than 32 bits",
       StreamWriter().Byte(1).Literal(2).Short(1 << 1).Repeat(std::uint64_t{1} << 33).End().bytes()},
  };
  for (const Case& c : cases) {
    const DecodeResult result = Decompress(c.stream);
    EXPECT_EQ(result.status, Status::kCorrupt) << c.what;
  }
}

TEST(DepackErrors, SizeLimit) {
  const Bytes data(1000, 0x5A);
  const Bytes stream = Compress(data);
  EXPECT_EQ(Decompress(stream, data.size()).status, Status::kOk);
  const DecodeResult capped = Decompress(stream, data.size() - 1);
  EXPECT_EQ(capped.status, Status::kTooLarge);
  EXPECT_LE(capped.data.size(), data.size() - 1);
  EXPECT_EQ(Decompress(StreamWriter().Byte(1).End().bytes(), 0).status, Status::kTooLarge);

  // A few bytes that ask for 4 GB stop at the limit, without allocating it.
  const Bytes bomb =
      StreamWriter().Byte(0).Short(1 << 1).Literal(0).Repeat(0xFFFFFFFFu).End().bytes();
  EXPECT_EQ(Decompress(bomb).status, Status::kTooLarge);
}

TEST(DepackErrors, DamagedStreamsStayInBounds) {
  // Seeded damage to real streams: flipped bits, overwritten bytes, cuts.
  // Whatever the status, nothing is read past the stream or written past the limit.
  std::mt19937 rng(17);
  Bytes data = test::RandomBytes(rng, 3000, 4);
  data.insert(data.end(), data.begin(), data.begin() + 1500);
  const Bytes stream = Compress(data);
  constexpr std::size_t kLimit = 4000;
  for (int round = 0; round < 3000; ++round) {
    Bytes damaged = stream;
    const int changes = 1 + static_cast<int>(rng() % 4);
    for (int c = 0; c < changes; ++c) {
      const std::size_t at = rng() % damaged.size();
      if (rng() % 2) {
        damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ (1u << (rng() % 8)));
      } else {
        damaged[at] = static_cast<std::uint8_t>(rng());
      }
    }
    if (rng() % 4 == 0) damaged.resize(rng() % damaged.size());
    const DecodeResult result = Decompress(damaged, kLimit);
    ASSERT_LE(result.consumed, damaged.size());
    ASSERT_LE(result.data.size(), kLimit);
  }
}

TEST(DepackHeader, RecognisedOnlyWhenEveryFieldAgrees) {
  const Bytes data = FromText("header test header test header test");
  const Bytes stream = Compress(data);
  const Bytes file = AddHeader(stream, data);
  ASSERT_EQ(file.size(), stream.size() + 24);
  const DecodeResult ok = Decompress(file);
  ASSERT_EQ(ok.status, Status::kOk);
  EXPECT_EQ(ok.data, data);
  EXPECT_EQ(ok.consumed, file.size());

  // Broken tag, header size or stream CRC: the file is read as a bare stream.
  // Its first byte is a literal; the tag byte 'P' (01010000) then gives a
  // literal, the data byte '3', and a normal match whose offset is the data
  // byte '2' (50), with only two bytes written: corrupt, after those two bytes.
  for (const std::size_t at : {std::size_t{0}, std::size_t{4}, std::size_t{12}}) {
    SCOPED_TRACE(testing::Message() << "field at " << at);
    Bytes broken = file;
    broken[at] ^= 0x40;
    const DecodeResult result = Decompress(broken);
    EXPECT_EQ(result.status, Status::kCorrupt);
    EXPECT_EQ(result.data, (Bytes{broken[0], '3'}));
    EXPECT_LE(result.consumed, broken.size());
  }
}

TEST(DepackHeader, OriginalFieldsAreChecked) {
  const Bytes data = FromText("abcabcabcabcabcabc");
  const Bytes file = AddHeader(Compress(data), data);
  struct Case {
    std::size_t at;
    std::uint8_t value;
    Status status;
  };
  const Case cases[] = {
      {16, static_cast<std::uint8_t>(data.size() + 1), Status::kCorrupt},  // original size
      {20, static_cast<std::uint8_t>(file[20] ^ 1), Status::kCorrupt},     // original CRC
      {19, 0x10, Status::kTooLarge},                                      // 256 MB original
  };
  for (const Case& c : cases) {
    Bytes changed = file;
    changed[c.at] = c.value;
    EXPECT_EQ(Decompress(changed).status, c.status) << "byte " << c.at;
  }
  // A stream that ends before the header's stream size is used up.
  Bytes padded_stream = Compress(data);
  padded_stream.push_back(0);
  EXPECT_EQ(Decompress(AddHeader(padded_stream, data)).status, Status::kCorrupt);
}

TEST(Crc32, KnownValues) {
  EXPECT_EQ(Crc32(FromText("123456789")), 0xCBF43926u);
  EXPECT_EQ(Crc32({}), 0u);
  EXPECT_EQ(Crc32(FromText("hello world")), 0x0D4A1185u);
}

}  // namespace
}  // namespace apack
