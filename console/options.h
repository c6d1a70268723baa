#ifndef DVM_CONSOLE_OPTIONS_H_
#define DVM_CONSOLE_OPTIONS_H_

#include <ostream>
#include <string>
#include <vector>

#include "core/other_dvm.h"

// One other machine: its number, position and where its server listens.
// `ip` is `host` resolved to dotted IPv4.
struct PeerSetting {
  int dvmId;
  int x;
  int y;
  std::string host;
  std::string ip;
  int port;
};

// One catalogue entry and its units on hand at start.
struct ItemSetting {
  std::string code;
  std::string name;
  int price;
  int count;
};

// Everything a node is started with. The defaults are the built-in set-up.
struct NodeSettings {
  int dvmId = 1;
  int x = 1;
  int y = 2;
  std::string listenAddress = "0.0.0.0";
  int port = 9000;
  std::vector<PeerSetting> peers = {
      {2, 3, 4, "127.0.0.1", "127.0.0.1", 9000},
      {3, 5, 6, "127.0.0.1", "127.0.0.1", 9000},
  };
  std::vector<ItemSetting> items = {
      {"01", "콜라", 1500, 10},
      {"02", "사이다", 1400, 10},
  };
  int timeoutMs = kDefaultTimeoutMs;
  // Empty: stock and sales are kept in memory only.
  std::string statePath;
};

#endif  // DVM_CONSOLE_OPTIONS_H_
