#ifndef DVM_CONSOLE_TOML_FILE_H_
#define DVM_CONSOLE_TOML_FILE_H_

#include <toml++/toml.h>

#include <string>

// Reading the node's TOML files (the configuration, the fleet file). Every
// message starts with `file`, e.g. `--config "node.toml": `, and is thrown
// as SettingError (console/settings.h).

// The TOML file at `path`, read (at most kMostTomlBytes) and parsed.
toml::table readTomlFile(const std::string& path, const std::string& file);
// `content` parsed as TOML, `path` naming it in the reader's sources.
toml::table parseToml(const std::string& content, const std::string& path,
                      const std::string& file);
constexpr std::size_t kMostTomlBytes = 1 << 20;

// "line N: " for a message about what starts at `source`.
std::string lineOf(const toml::source_region& source);
// A TOML value as a message shows it: "the whole number 5", "a table".
std::string describe(const toml::node& node);

#endif  // DVM_CONSOLE_TOML_FILE_H_
