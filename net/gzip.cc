/*
 * Turns whole strings into one gzip member and back, in memory. Both ways set up a z_stream of
 * their own, so calls share no state. Compression makes a single deflate call into a buffer sized
 * for the worst case; decompression inflates through a fixed buffer, since the result's size is
 * unknown until the member ends, and holds each piece to the caller's limit.
 */
#include "net/gzip.h"

#include <zlib.h>

#include <limits>
#include <stdexcept>

namespace {

// zlib's window bits for a gzip header and trailer in place of zlib's own.
constexpr int kGzipWindowBits = 15 + 16;
constexpr int kMemoryLevel = 8;  // zlib's default

// zlib's next_in may point to non-const bytes, but deflate and inflate only read through it.
Bytef* input(std::string_view data) {
  return reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
}

}  // namespace

std::string gzipCompressed(std::string_view data) {
  // Half of uInt's range, so that the output buffer, somewhat larger than the data, still fits
  // avail_out.
  if (data.size() > std::numeric_limits<uInt>::max() / 2) {
    throw std::length_error("gzip: more than zlib takes in one call");
  }
  z_stream stream{};
  if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, kGzipWindowBits,
                   kMemoryLevel, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: zlib cannot start compressing");
  }
  // deflateBound is for zlib's own header; a gzip header and trailer take
  // 18 bytes where it counts 6.
  std::string out(deflateBound(&stream, static_cast<uLong>(data.size())) + 12,
                  '\0');
  stream.next_in = input(data);
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  const int result = deflate(&stream, Z_FINISH);
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) {
    throw std::runtime_error("gzip: zlib cannot compress");
  }
  out.resize(written);
  return out;
}

std::optional<std::string> gzipDecompressed(std::string_view data,
                                            std::size_t maxBytes) {
  if (data.size() > std::numeric_limits<uInt>::max()) return std::nullopt;
  z_stream stream{};
  if (inflateInit2(&stream, kGzipWindowBits) != Z_OK) return std::nullopt;
  stream.next_in = input(data);
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[16384];
  int result = Z_OK;
  while (result == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof(buffer);
    result = inflate(&stream, Z_NO_FLUSH);
    const std::size_t got = sizeof(buffer) - stream.avail_out;
    // Checked before the append, so `out` stays within the limit: with maxBytes 20000, 16384 bytes
    // and then 3617 are refused.
    if (out.size() + got > maxBytes) {
      result = Z_BUF_ERROR;
      break;
    }
    out.append(buffer, got);
    // Out of input before the member's end.
    if (result == Z_BUF_ERROR || (result == Z_OK && got == 0)) break;
  }
  // Input left over after the member's end, such as a second member, fails the whole call.
  const bool whole = result == Z_STREAM_END && stream.avail_in == 0;
  inflateEnd(&stream);
  if (!whole) return std::nullopt;
  return out;
}
