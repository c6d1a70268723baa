#include "console/settings.h"

#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Outcome {
  ParsedOptions parsed;
  std::string out;
  std::string err;
};

Outcome parse(std::vector<std::string> args) {
  args.insert(args.begin(), "dvm");
  std::ostringstream out;
  std::ostringstream err;
  ParsedOptions parsed = parseOptions(args, out, err);
  return {parsed, out.str(), err.str()};
}

std::string slurp(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every whole-number setting takes its least value and refuses one below it
// and one above its most, with the range in the message.
TEST(SettingTable, WholeNumbersKeepTheirRanges) {
  for (const SettingDescriptor& d : settingTable()) {
    if (d.kind != SettingKind::kWhole) continue;
    SCOPED_TRACE(d.key);
    const std::string option = "--" + d.key;
    const Outcome least = parse({option, std::to_string(d.least)});
    ASSERT_TRUE(least.parsed.run) << least.err;
    EXPECT_EQ(least.parsed.settings.*d.whole, d.least);

    const std::string range = d.most == kNoMost
                                  ? " (" + std::to_string(d.least) + " or more)"
                                  : " from " + std::to_string(d.least) +
                                        " to " + std::to_string(d.most);
    std::vector<long long> refused = {d.least - 1};
    if (d.most != kNoMost) refused.push_back(d.most + 1);
    for (const long long value : refused) {
      const Outcome outcome = parse({option, std::to_string(value)});
      EXPECT_EQ(outcome.parsed.exitStatus, 2);
      EXPECT_EQ(outcome.err, "dvm: " + option + ": \"" + std::to_string(value) +
                                 "\" is not " + d.noun + range + "\n");
    }
  }
}

// The help lists every setting with its line, and the line shows the
// default that NodeSettings starts with.
TEST(SettingTable, HelpShowsEverySettingAndItsDefault) {
  const Outcome help = parse({"--help"});
  ASSERT_EQ(help.parsed.exitStatus, 0);
  for (const SettingDescriptor& d : settingTable()) {
    SCOPED_TRACE(d.key);
    EXPECT_NE(help.out.find("--" + d.key + " "), std::string::npos);
    EXPECT_NE(help.out.find(helpOf(d)), std::string::npos);
  }
  const auto lineOf = [](const char* key) { return helpOf(*findSetting(key)); };
  EXPECT_NE(lineOf("port").find("(1 to 65535; default 9000)"),
            std::string::npos);
  EXPECT_NE(lineOf("max-per-address").find("default 512)"), std::string::npos);
  EXPECT_NE(lineOf("item").find("(default 01,콜라,1500,10 and 02,사이다,"
                                "1400,10)"),
            std::string::npos);
  EXPECT_NE(lineOf("state").find("(default none, kept in memory)"),
            std::string::npos);
  EXPECT_EQ(findSetting("no-such-setting"), nullptr);
}

// Whether `text` holds `word` not followed by more of a longer option name
// (a letter, a dash, or roff's escaped dash).
bool holdsOption(const std::string& text, const std::string& word) {
  for (auto at = text.find(word); at != std::string::npos;
       at = text.find(word, at + 1)) {
    const std::string next = text.substr(at + word.size(), 2);
    if (next.empty() || (!std::isalnum(static_cast<unsigned char>(next[0])) &&
                         next[0] != '-' && next != "\\-")) {
      return true;
    }
  }
  return false;
}

// The operator's documents name every setting: the options page and the
// manual page. (The shell completion reads the help.)
TEST(SettingTable, DocumentsNameEverySetting) {
  const std::string root = DVM_SOURCE_DIR;
  const std::string page = slurp(root + "/docs/configuration.md");
  const std::string manual = slurp(root + "/packaging/man/dvm.1");
  ASSERT_FALSE(page.empty());
  ASSERT_FALSE(manual.empty());
  for (const SettingDescriptor& d : settingTable()) {
    SCOPED_TRACE(d.key);
    std::string roff = "\\-\\-";
    for (const char c : d.key)
      roff += c == '-' ? std::string("\\-") : std::string(1, c);
    EXPECT_TRUE(holdsOption(page, "| `--" + d.key))
        << "docs/configuration.md has no row for --" << d.key;
    EXPECT_TRUE(holdsOption(manual, roff))
        << "packaging/man/dvm.1 does not name --" << d.key << " (as " << roff
        << ")";
  }
}

}  // namespace
