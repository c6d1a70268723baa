/*
 * Turns a TOML file into a parsed table: the bytes are read under a size limit, then parsed, and a
 * failure in either step becomes a SettingError that starts with the caller's prefix. The last two
 * functions word positions and values for such messages.
 */
#include "console/toml_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "console/settings.h"

namespace {

// Reads all of `path` into `text`; on failure `reason` says why. A settings
// file is small; the limit bounds what a wrong path (a device, a pipe) can
// make the node read.
bool readFile(const std::string& path, std::string* text, std::string* reason) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *reason = std::system_category().message(errno);
    return false;
  }
  char buffer[8192];
  while (true) {
    // One read may return less than the buffer holds, so the loop goes on until 0 marks the end. A
    // read interrupted by a signal (EINTR) is tried again.
    const ssize_t got = ::read(fd, buffer, sizeof(buffer));
    if (got > 0) {
      text->append(buffer, static_cast<std::size_t>(got));
      // Checked after each append, so `text` exceeds the limit by at most one buffer before
      // reading stops.
      if (text->size() > kMostTomlBytes) {
        *reason =
            "it is larger than " + std::to_string(kMostTomlBytes) + " bytes";
        ::close(fd);
        return false;
      }
    } else if (got == 0) {
      break;
    } else if (errno != EINTR) {
      *reason = std::system_category().message(errno);
      ::close(fd);
      return false;
    }
  }
  ::close(fd);
  return true;
}

}  // namespace

toml::table readTomlFile(const std::string& path, const std::string& file) {
  std::string content;
  std::string reason;
  if (!readFile(path, &content, &reason)) {
    throw SettingError(file + "cannot read the file: " + reason);
  }
  return parseToml(content, path, file);
}

toml::table parseToml(const std::string& content, const std::string& path,
                      const std::string& file) {
  try {
    return toml::parse(content, path);
  } catch (const toml::parse_error& e) {
    // The parser's own exception stops here, so callers have a single type to catch.
    throw SettingError(file + lineOf(e.source()) +
                       std::string(e.description()));
  }
}

std::string lineOf(const toml::source_region& source) {
  return "line " + std::to_string(source.begin.line) + ": ";
}

std::string describe(const toml::node& node) {
  std::ostringstream text;
  // Tables, arrays and strings return at once; the other kinds write a lead-in and have their
  // value added below.
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "the string " + inQuotes(node.as_string()->get());
    case toml::node_type::integer:
      text << "the whole number ";
      break;
    case toml::node_type::floating_point:
      text << "the number ";
      break;
    case toml::node_type::boolean:
      text << "the boolean ";
      break;
    default:
      text << "the date or time ";
      break;
  }
  // The lambda is compiled for every node type, so each must be streamable, though only the
  // scalars that left the switch get here.
  node.visit([&text](const auto& value) { text << value; });
  return text.str();
}
