/*
 * Checks both directions against each other on empty, tiny, repetitive and random data, then feeds
 * the decompressor input that is over the limit, cut short, lengthened, damaged or not gzip at
 * all, each of which must give nothing.
 */
#include "net/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

std::string randomBytes(std::size_t size) {
  // The fixed seed gives the same bytes on every run.
  std::mt19937 random(7);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

TEST(Gzip, WhatIsCompressedComesBackWhole) {
  std::string lines;
  for (int i = 0; i < 5000; ++i) {
    lines += "dvm_peer_up{peer=\"" + std::to_string(i) + "\"} 1\n";
  }
  for (const std::string& data :
       {std::string(), std::string("ok\n"), lines, randomBytes(100000)}) {
    SCOPED_TRACE(data.size());
    const std::string packed = gzipCompressed(data);
    ASSERT_GE(packed.size(), 18u);
    EXPECT_EQ(packed.substr(0, 3), "\x1f\x8b\x08");  // gzip, deflate
    // The limit is exactly the data's size, which must still pass.
    EXPECT_EQ(gzipDecompressed(packed, data.size()), data);
  }
  EXPECT_LT(gzipCompressed(lines).size(), lines.size() / 5);
}

TEST(Gzip, OnlyOneWholeMemberWithinTheLimitIsRead) {
  const std::string data = randomBytes(40000);
  const std::string packed = gzipCompressed(data);
  EXPECT_EQ(gzipDecompressed(packed, data.size() - 1), std::nullopt);
  EXPECT_EQ(gzipDecompressed(packed.substr(0, packed.size() - 1), data.size()),
            std::nullopt);
  EXPECT_EQ(gzipDecompressed(packed.substr(0, packed.size() / 2), data.size()),
            std::nullopt);
  EXPECT_EQ(gzipDecompressed(packed + "x", data.size()), std::nullopt);
  std::string damaged = packed;
  // The trailer is four checksum bytes and four length bytes, so the sixth from the end lies in
  // the checksum.
  damaged[damaged.size() - 6] ^= 1;  // the trailer's checksum
  EXPECT_EQ(gzipDecompressed(damaged, data.size()), std::nullopt);
  EXPECT_EQ(gzipDecompressed(data, data.size()), std::nullopt);
  EXPECT_EQ(gzipDecompressed("", 10), std::nullopt);
}

}  // namespace
