#ifndef DVM_NET_GZIP_H_
#define DVM_NET_GZIP_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

// The gzip coding of HTTP bodies (one gzip member, RFC 1952), on zlib. Any
// thread.

// `data` gzip-compressed at zlib's default level.
std::string gzipCompressed(std::string_view data);

// What the gzip member `data` holds; nothing when `data` is not exactly one
// whole member or holds more than `maxBytes`.
std::optional<std::string> gzipDecompressed(std::string_view data,
                                            std::size_t maxBytes);

#endif  // DVM_NET_GZIP_H_
