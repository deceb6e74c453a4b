/*
 * Checks a resizable array and the big-endian helpers used on raw bytes. Resizing must keep the
 * existing prefix and fill new space with zeros, copies must be independent, and the aligned
 * resize must also write a word count into the buffer. Most checks compare whole contents through
 * one helper.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include "velklib/Array.h"

namespace {

using Tools::SSimpleArray;

std::vector<unsigned char> Bytes(const SSimpleArray<unsigned char>& a) {
  // An empty array with a null pointer works too: both ends are null, which gives an empty vector.
  return std::vector<unsigned char>(a.GetPointer(), a.GetPointer() + a.GetSize());
}

TEST(SimpleArray, EmptyForZeroOrNegativeSize) {
  for (int size : {0, -5}) {
    SSimpleArray<unsigned char> a(size);
    EXPECT_EQ(a.GetSize(), 0) << size;
    EXPECT_EQ(a.GetPointer(), nullptr) << size;
  }
}

TEST(SimpleArray, ResizeKeepsPrefixAndZeroFillsGrowth) {
  SSimpleArray<unsigned char> a(4);
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{0, 0, 0, 0}));
  for (int i = 0; i < 4; ++i) a[i] = static_cast<unsigned char>(i + 1);

  ASSERT_TRUE(a.SetSize(6));
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{1, 2, 3, 4, 0, 0}));
  ASSERT_TRUE(a.SetSize(2));
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{1, 2}));

  const unsigned char* before = a.GetPointer();
  EXPECT_TRUE(a.SetSize(2));
  EXPECT_EQ(a.GetPointer(), before) << "same size must keep the buffer";

  // SetMinSize only grows: asking for 1 leaves both bytes in place, asking for 3 adds one zero.
  a.SetMinSize(1);
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{1, 2}));
  a.SetMinSize(3);
  EXPECT_EQ(Bytes(a), (std::vector<unsigned char>{1, 2, 0}));

  // The pointer is returned after growing to 8, so it must match the current buffer, not an
  // earlier one.
  unsigned char* p = a.GetPointer(8);
  EXPECT_EQ(a.GetSize(), 8);
  EXPECT_EQ(p, a.GetPointer());
  EXPECT_EQ(p[7], 0);

  EXPECT_TRUE(a.SetSize(-3)) << "a negative size counts as 0, with a buffer still allocated";
  EXPECT_EQ(a.GetSize(), 0);
}

TEST(SimpleArray, CopiesOwnTheirBytes) {
  SSimpleArray<unsigned char> a(3);
  a[0] = 7;
  SSimpleArray<unsigned char> b(a);
  SSimpleArray<unsigned char> c;
  c = a;
  a[0] = 9;
  EXPECT_EQ(b[0], 7);
  EXPECT_EQ(c[0], 7);
  EXPECT_NE(b.GetPointer(), a.GetPointer());
  // Self-assignment must not release the bytes before they are copied.
  c = c;
  EXPECT_EQ(c[0], 7);
}

TEST(SimpleArray, BigEndianFields) {
  const unsigned char stunPort[2] = {0x0D, 0x96};
  EXPECT_EQ(Tools::ReadUInt16BE(stunPort), 3478);

  // Filling with 0xFF first proves that the high zero byte of 20 is really written.
  unsigned char field[4] = {0xFF, 0xFF, 0xFF, 0xFF};
  Tools::WriteUInt16BE(field, 20);
  EXPECT_EQ(field[0], 0x00);
  EXPECT_EQ(field[1], 0x14);
  Tools::WriteUInt16BE(field, 0xABCD);
  EXPECT_EQ(Tools::ReadUInt16BE(field), 0xABCD);

  Tools::WriteUInt32BE(field, 0x01020304u);
  EXPECT_EQ(field[0], 1);
  EXPECT_EQ(field[3], 4);
  EXPECT_EQ(Tools::ReadUInt32BE(field), 0x01020304u);

  std::ostringstream out;
  out << Tools::SUInt16BE(stunPort);
  EXPECT_EQ(out.str(), "3478");
}

TEST(SimpleArray, SetSizeAlignedWritesWordCountAndNeverShrinks) {
  struct Case {
    int initial, payload, size, words;
  } cases[] = {{2048, 24, 2048, 6}, {0, 24, 28, 6}, {0, 5, 12, 2}, {0, 0, 4, 0}, {0, 1021, 1028, 256}};
  for (const Case& c : cases) {
    SSimpleArray<unsigned char> a(c.initial);
    // The payload is rounded up to a multiple of 4 and 4 bytes are added in front: 5 becomes 8, so
    // the size is 12 and the count is 8 / 4 = 2. A buffer already larger, such as 2048, keeps its
    // size.
    a.SetSizeAligned(c.payload);
    EXPECT_EQ(a.GetSize(), c.size) << c.payload;
    // The count sits at offset 2; the 1021 row gives 256 words, which needs its high byte.
    EXPECT_EQ(Tools::ReadUInt16BE(a.GetPointer() + 2), c.words) << c.payload;
  }
}

}  // namespace
