// Variable-byte integers, NewPFD blocks, the page-text codec, binary string
// I/O and getDocText.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "text_search/binary_io.h"
#include "text_search/compression.h"
#include "text_search/document.h"
#include "text_search/text_codec.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes vb(uint32_t value) {
  Bytes out;
  Compression::encodeVB(value, out);
  return out;
}

// Encodes ids in chained blocks of 128 and decodes them back.
std::vector<int> roundTrip(const std::vector<int>& ids, std::vector<Compression::CompressedBlock>* keep = nullptr) {
  std::vector<Compression::CompressedBlock> blocks;
  uint32_t prev = 0;
  for (size_t begin = 0; begin < ids.size(); begin += NewPFD::kBlockSize)
    blocks.push_back(NewPFD::encodeBlock(ids, begin, std::min(ids.size(), begin + NewPFD::kBlockSize), prev));
  std::vector<int> decoded;
  uint32_t base = 0;
  for (const auto& block : blocks) {
    std::vector<int> part = NewPFD::decodeBlock(block, base);
    decoded.insert(decoded.end(), part.begin(), part.end());
    base = block.lastValue;
  }
  if (keep) *keep = std::move(blocks);
  return decoded;
}

Compression::CompressedBlock encodeAll(const std::vector<int>& ids) {
  uint32_t prev = 0;
  return NewPFD::encodeBlock(ids, 0, ids.size(), prev);
}

}  // namespace

TEST(VariableByte, EncodesKnownValues) {
  EXPECT_EQ(vb(0), (Bytes{0x00}));
  EXPECT_EQ(vb(127), (Bytes{0x7F}));
  EXPECT_EQ(vb(128), (Bytes{0x80, 0x01}));
  EXPECT_EQ(vb(300), (Bytes{0xAC, 0x02}));
  EXPECT_EQ(vb(0xFFFFFFFFu), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(VariableByte, RoundTripsASequence) {
  std::mt19937 rng(7);
  std::vector<uint32_t> values = {0, 1, 127, 128, 16383, 16384, 0xFFFFFFFFu};
  for (int i = 0; i < 1000; ++i) values.push_back(rng() >> (rng() % 32));
  Bytes bytes;
  for (uint32_t v : values) Compression::encodeVB(v, bytes);
  size_t pos = 0;
  for (uint32_t v : values) EXPECT_EQ(Compression::decodeVB(bytes, pos), v);
  EXPECT_EQ(pos, bytes.size());
}

TEST(VariableByte, TruncatedAndOverlongInput) {
  size_t pos = 0;
  EXPECT_EQ(Compression::decodeVB(Bytes{}, pos), 0u);
  EXPECT_EQ(pos, 0u);

  Bytes cut{0x80};
  EXPECT_EQ(Compression::decodeVB(cut, pos), 0u);
  EXPECT_EQ(pos, 1u);
  EXPECT_EQ(Compression::decodeVB(cut, pos), 0u);  // at the end: position stays
  EXPECT_EQ(pos, 1u);

  Bytes partial{0xAC, 0x82};  // 300 whose last byte still says "more"
  pos = 0;
  EXPECT_EQ(Compression::decodeVB(partial, pos), 300u);
  EXPECT_EQ(pos, 2u);

  Bytes overlong{0x80, 0x80, 0x80, 0x80, 0x80};
  pos = 0;
  try {
    Compression::decodeVB(overlong, pos);
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "VB decoding overflow.");
  }
}

TEST(NewPFD, ConsecutiveIdsUseWidthFour) {
  std::vector<int> ids;
  for (int i = 1; i <= 128; ++i) ids.push_back(i);
  uint32_t prev = 0;
  auto block = NewPFD::encodeBlock(ids, 0, ids.size(), prev);
  EXPECT_EQ(prev, 128u);
  EXPECT_EQ(block.lastValue, 128u);
  ASSERT_EQ(block.data.size(), 82u);
  EXPECT_EQ(block.data[0], 128);
  EXPECT_EQ(block.data[1], 4);
  for (size_t i = 2; i < 18; ++i) EXPECT_EQ(block.data[i], 0) << "bitmap byte " << i;
  for (size_t i = 18; i < 82; ++i) EXPECT_EQ(block.data[i], 0x11) << "packed byte " << i;
  EXPECT_EQ(NewPFD::decodeBlock(block, 0), ids);
}

TEST(NewPFD, ExactLayouts) {
  struct Case {
    std::vector<int> ids;
    uint32_t prev;
    Bytes data;
  };
  const std::vector<Case> cases = {
      // deltas 3 2 1 packed in nibbles
      {{3, 5, 6}, 0, {3, 4, 0x00, 0x23, 0x01}},
      // all deltas 0: width 0, bitmap only
      {{9, 9, 9, 9, 9, 9, 9, 9, 9}, 9, {9, 0, 0x00, 0x00}},
      // one huge delta becomes an exception instead of widening every slot
      {{1, 2, 1000000}, 0, {3, 4, 0x04, 0x11, 0x00, 0x3E, 0x42, 0x0F, 0x00}},
      // width 8 beats 4 with exceptions: deltas 20 40 60 80
      {{20, 60, 120, 200}, 0, {4, 8, 0x00, 20, 40, 60, 80}},
      // a lone delta of 7: width 4 (4 bytes) beats an exception (7 bytes)
      {{7}, 0, {1, 4, 0x00, 0x07}},
      // a lone delta of 0x10000 fits widths 20 and 24 in 6 bytes each: the
      // earlier width wins the tie
      {{0x10000}, 0, {1, 20, 0x00, 0x00, 0x00, 0x01}},
  };
  for (const Case& c : cases) {
    uint32_t prev = c.prev;
    auto block = NewPFD::encodeBlock(c.ids, 0, c.ids.size(), prev);
    EXPECT_EQ(block.data, c.data) << "first id " << c.ids[0];
    EXPECT_EQ(block.lastValue, static_cast<uint32_t>(c.ids.back()));
    EXPECT_EQ(NewPFD::decodeBlock(block, c.prev), c.ids);
  }
}

TEST(NewPFD, WidthFollowsTheSmallestBlock) {
  // A 25-bit delta fits no width: every width pays the exception, width 0
  // pays nothing else.
  EXPECT_EQ(encodeAll({1 << 24}).data[1], 0);
  // Two 5-bit deltas: width 8 (5 bytes) against two exceptions elsewhere.
  EXPECT_EQ(encodeAll({16, 32}).data[1], 8);
  // Eight deltas of 1 and one of 256: width 4 with one exception (13 bytes)
  // beats width 12 (18 bytes).
  auto block = encodeAll({1, 2, 3, 4, 5, 6, 7, 8, 8 + 0x100});
  EXPECT_EQ(block.data[1], 4);
  EXPECT_EQ(block.data[3], 0x01);  // bitmap: value 8 is the exception
  EXPECT_EQ(block.data.size(), 13u);
}

TEST(NewPFD, ChainedBlocksMatchPlainIds) {
  std::mt19937 rng(20241212);
  for (int round = 0; round < 40; ++round) {
    std::vector<int> ids;
    const int count = 1 + static_cast<int>(rng() % 1000);
    const int style = round % 4;
    int64_t id = rng() % 50;
    for (int i = 0; i < count && id <= INT32_MAX; ++i) {
      ids.push_back(static_cast<int>(id));
      switch (style) {
        case 0: id += 1 + rng() % 3; break;                            // dense
        case 1: id += 1 + rng() % 5000; break;                         // sparse
        case 2: id += rng() % 20 == 0 ? 1 + rng() % 5000000 : 1; break;  // dense with jumps
        default: id += 1 + (rng() % (1u << (rng() % 24))); break;      // every width
      }
    }
    std::vector<Compression::CompressedBlock> blocks;
    EXPECT_EQ(roundTrip(ids, &blocks), ids) << "round " << round;
    for (const auto& block : blocks) EXPECT_LE(block.data[0], 128);
  }
}

TEST(NewPFD, WrapsAroundLikeUnsigned) {
  // Ids need not ascend: deltas wrap at 32 bits and decode back.
  std::vector<int> ids = {5, 3, -1, INT32_MAX, INT32_MIN, 0};
  EXPECT_EQ(roundTrip(ids), ids);
}

TEST(NewPFD, DamagedBlocksAreRejected) {
  std::vector<int> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(i * 37 + (i % 9 == 0 ? 100000 * i : 0));
  const auto good = encodeAll(ids);
  ASSERT_EQ(NewPFD::decodeBlock(good, 0), ids);

  // Every truncation is detected (no read past the data).
  for (size_t cut = 0; cut < good.data.size(); ++cut) {
    Compression::CompressedBlock block = good;
    block.data.resize(cut);
    std::vector<int> out = {42};
    EXPECT_FALSE(NewPFD::decodeBlockInto(block, 0, out)) << "cut at " << cut;
    EXPECT_EQ(out, std::vector<int>{42});
    EXPECT_TRUE(NewPFD::decodeBlock(block, 0).empty());
  }
  Compression::CompressedBlock badWidth = good;
  badWidth.data[1] = 5;
  EXPECT_TRUE(NewPFD::decodeBlock(badWidth, 0).empty());

  // Random bytes never crash the decoder.
  std::mt19937 rng(3);
  for (int i = 0; i < 2000; ++i) {
    Compression::CompressedBlock junk;
    junk.data.resize(rng() % 80);
    for (auto& b : junk.data) b = static_cast<uint8_t>(rng());
    if (junk.data.size() > 1 && rng() % 2) junk.data[1] = static_cast<uint8_t>(4 * (rng() % 7));
    std::vector<int> out;
    if (NewPFD::decodeBlockInto(junk, 0, out)) { EXPECT_EQ(out.size(), junk.data[0]); }
  }
}

TEST(TextCodec, RawUpTo255BytesCompressedAbove) {
  uint8_t codec = 9;
  std::string short255(255, 'x');
  EXPECT_EQ(TextCodec::compress(short255, codec), short255);
  EXPECT_EQ(codec, 0);

  std::string long256(256, 'x');
  std::string stored = TextCodec::compress(long256, codec);
  EXPECT_EQ(codec, 1);
  EXPECT_LT(stored.size(), long256.size());
  EXPECT_EQ(TextCodec::decompress(stored, codec, 256), long256);

  // No gain: incompressible text stays raw.
  std::mt19937 rng(1);
  std::string noise(400, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  EXPECT_EQ(TextCodec::compress(noise, codec), noise);
  EXPECT_EQ(codec, 0);
  EXPECT_EQ(TextCodec::decompress(noise, 0, 400), noise);

  EXPECT_EQ(TextCodec::compress(std::string(), codec), "");
  EXPECT_EQ(codec, 0);
}

TEST(TextCodec, UndecodableBytesComeBackUnchanged) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "page text repeats itself ";
  uint8_t codec = 0;
  const std::string stored = TextCodec::compress(text, codec);
  ASSERT_EQ(codec, 1);

  const std::string corrupt = "definitely not a zstd frame, but long enough";
  EXPECT_EQ(TextCodec::decompress(corrupt, 1, 5000), corrupt);
  // A recorded length smaller than the frame's content is an error too.
  EXPECT_EQ(TextCodec::decompress(stored, 1, 10), stored);
  // A damaged huge length must not matter when the frame is whole.
  EXPECT_EQ(TextCodec::decompress(stored, 1, 0xFFFFFFFFu), text);
  // Truncated frames.
  for (size_t cut : {size_t{1}, size_t{5}, stored.size() / 2, stored.size() - 1})
    EXPECT_EQ(TextCodec::decompress(stored.substr(0, cut), 1, text.size()), stored.substr(0, cut));
  // Codec 1 with no bytes is an empty text.
  EXPECT_EQ(TextCodec::decompress(std::string(), 1, 100), "");
}

TEST(BinaryIO, RoundTripsWithLittleEndianLayout) {
  std::ostringstream out;
  BinaryIO::writeInt<uint32_t>(out, 0x01020304u);
  BinaryIO::writeInt<int32_t>(out, -2);
  BinaryIO::writeString(out, "abc");
  BinaryIO::writeString(out, std::string("\0x", 2));
  BinaryIO::writeVector(out, {"one", "", "three"});
  BinaryIO::writeInt<uint64_t>(out, 0x1122334455667788ull);
  const std::string bytes = out.str();
  EXPECT_EQ(bytes.substr(0, 15), std::string("\x04\x03\x02\x01\xFE\xFF\xFF\xFF\x03\x00\x00\x00" "abc", 15));
  EXPECT_EQ(bytes.substr(21, 4), std::string("\x03\x00\x00\x00", 4));  // list count

  std::istringstream in(bytes);
  uint32_t u = 0;
  int32_t i = 0;
  uint64_t big = 0;
  std::string a, b;
  std::vector<std::string> list = {"stale"};
  ASSERT_TRUE(BinaryIO::readInt(in, u));
  ASSERT_TRUE(BinaryIO::readInt(in, i));
  ASSERT_TRUE(BinaryIO::readString(in, a));
  ASSERT_TRUE(BinaryIO::readString(in, b));
  ASSERT_TRUE(BinaryIO::readVector(in, list));
  ASSERT_TRUE(BinaryIO::readInt(in, big));
  EXPECT_EQ(u, 0x01020304u);
  EXPECT_EQ(i, -2);
  EXPECT_EQ(a, "abc");
  EXPECT_EQ(b, std::string("\0x", 2));
  EXPECT_EQ(list, (std::vector<std::string>{"one", "", "three"}));
  EXPECT_EQ(big, 0x1122334455667788ull);
  EXPECT_FALSE(BinaryIO::readInt(in, u));  // end of stream
}

TEST(BinaryIO, TruncatedAndDamagedInputFails) {
  std::ostringstream out;
  BinaryIO::writeVector(out, {"alpha", "beta"});
  const std::string whole = out.str();
  for (size_t cut = 0; cut < whole.size(); ++cut) {
    std::istringstream in(whole.substr(0, cut));
    std::vector<std::string> list;
    EXPECT_FALSE(BinaryIO::readVector(in, list)) << "cut at " << cut;
  }
  // A length of 4 GiB - 1 in front of three bytes: fails without trying to
  // hold 4 GiB.
  std::istringstream huge(std::string("\xFF\xFF\xFF\xFF" "abc", 7));
  std::string s;
  EXPECT_FALSE(BinaryIO::readString(huge, s));
  EXPECT_LE(s.capacity(), size_t{64} << 20);
  std::istringstream manyStrings(std::string("\xFF\xFF\xFF\x7F", 4));
  std::vector<std::string> list;
  EXPECT_FALSE(BinaryIO::readVector(manyStrings, list));
}

TEST(GetDocText, PrefersOffloadedThenStoredThenText) {
  EXPECT_EQ(getDocText(nullptr), "");

  Document empty;
  EXPECT_EQ(getDocText(&empty), "");

  Document plain;
  plain.text = "caller text";
  EXPECT_EQ(getDocText(&plain), "caller text");

  // Stored as the index stores it: short texts raw, long ones compressed.
  for (const std::string& text : {std::string("short page"), std::string(5000, 'q')}) {
    Document stored;
    stored.compressedText = TextCodec::compress(text, stored.codec);
    stored.rawLength = static_cast<uint32_t>(text.size());
    EXPECT_EQ(stored.codec, text.size() > 255 ? 1 : 0);
    EXPECT_EQ(getDocText(&stored), text);
  }
}

TEST(GetDocText, OffloadedTextLoadsOnce) {
  TempDir dir;
  const std::string text(1000, 'z');
  uint8_t codec = 0;
  const std::string stored = TextCodec::compress(text, codec);
  write_file(dir.file("forward_index"), "HEADER" + stored + "TRAILER");

  Document doc;
  doc.offloaded = std::make_shared<Document::OffloadedRecord>();
  doc.offloaded->path = dir.file("forward_index");
  doc.offloaded->offset = 6;
  doc.offloaded->length = static_cast<uint32_t>(stored.size());
  doc.offloaded->codec = codec;
  doc.offloaded->rawLength = static_cast<uint32_t>(text.size());
  Document copy = doc;  // copies share the record
  EXPECT_EQ(getDocText(&doc), text);
  EXPECT_EQ(getDocText(&copy), text);

  // A record past the file's end, or a length beyond it, reads what is there.
  Document tail;
  tail.offloaded = std::make_shared<Document::OffloadedRecord>();
  tail.offloaded->path = dir.file("forward_index");
  tail.offloaded->offset = 6 + static_cast<int64_t>(stored.size());
  tail.offloaded->length = 0xFFFFFFFFu;
  EXPECT_EQ(getDocText(&tail), "TRAILER");
}

TEST(GetDocText, OffloadedTextIsReadAtEveryUse) {
  // Nothing is kept in memory: a missing file gives an empty text, and the
  // text is read once the file is there.
  TempDir dir;
  Document doc;
  doc.text = "not used when offloaded";
  doc.offloaded = std::make_shared<Document::OffloadedRecord>();
  doc.offloaded->path = dir.file("missing");
  doc.offloaded->offset = 4;
  doc.offloaded->length = 2;
  EXPECT_EQ(getDocText(&doc), "");
  write_file(dir.file("missing"), "now it exists");
  EXPECT_EQ(getDocText(&doc), "it");
  doc.offloaded->length = 100;  // a length past the file's end reads to the end
  EXPECT_EQ(getDocText(&doc), "it exists");
}
