// The host stand-in's own pieces: archive words, animated values, image layout.
#include <gtest/gtest.h>

#include "VornSystem.h"

TEST(Archive, WordsAreLittleEndianAndReadsStopAtTheEnd) {
  CArchive out;
  out << 0x43646E45u;
  out.WriteDouble(-2.5);
  // The lowest byte, 0x45, comes first and is the letter E.
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().begin() + 4), "EndC");
  CArchive in(out.Bytes());
  uint32_t w;
  double d;
  EXPECT_TRUE(in.ReadWord(w));
  EXPECT_EQ(w, 0x43646E45u);
  EXPECT_TRUE(in.ReadDouble(d));
  EXPECT_EQ(d, -2.5);
  EXPECT_FALSE(in.Failed());
  // The word and the double used up all 12 bytes. Reading exactly to the end is no failure; only
  // this read past it is.
  EXPECT_FALSE(in.ReadWord(w));
  EXPECT_TRUE(in.Failed());
  CArchive three(std::vector<uint8_t>{1, 2, 3});
  EXPECT_FALSE(three.ReadWord(w));
  // A word cut short leaves 0, not a value pieced together from the three bytes.
  EXPECT_EQ(w, 0u);
}

TEST(Animatable, LinearBetweenKeysHeldOutside) {
  Animatable a;
  a.constant = 4;
  EXPECT_EQ(a.At(100), 4);
  a.SetKey(10, 1);
  a.SetKey(0, 0);
  a.SetKey(20, 1);
  a.SetKey(10, 2);  // replaces
  EXPECT_EQ(a.keys.size(), 3u);
  EXPECT_EQ(a.At(-5), 0);
  // The keys went in out of order. Time 5 lies halfway from 0 to the replaced value 2, hence 1;
  // the old value would give 0.5.
  EXPECT_EQ(a.At(5), 1);
  EXPECT_EQ(a.At(10), 2);
  EXPECT_EQ(a.At(15), 1.5);
  EXPECT_EQ(a.At(25), 1);
}

TEST(HostImage, RowsBottomUpAndZeroed) {
  Image img(3, 2);
  ASSERT_TRUE(img.Valid());
  EXPECT_EQ(img.strideBytes, 12);
  EXPECT_LT(img.rows[1], img.rows[0]);  // the last row pointer is the lowest address
  EXPECT_EQ(reinterpret_cast<char*>(img.rows[0]) - reinterpret_cast<char*>(img.rows[1]), 12);
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 3; ++x) EXPECT_EQ(img.Row(y)[x], 0u);
  // Marks the source, so the zero read from the new image shows that only the size is taken over.
  img.Row(0)[0] = 0xFFFFFFFF;
  std::unique_ptr<Image> fresh(NewImage(&img));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->width, 3);
  EXPECT_EQ(fresh->Row(0)[0], 0u);
  // A stride of 20 bytes leaves 8 unused after each row's 12.
  Image padded(3, 2, 20);
  EXPECT_EQ(reinterpret_cast<char*>(padded.rows[0]) - reinterpret_cast<char*>(padded.rows[1]), 20);
  EXPECT_EQ(NewImage(nullptr), nullptr);
}
