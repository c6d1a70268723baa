#include "console/node.h"

#include <list>
#include <map>
#include <thread>

#include "console/controller.h"
#include "core/dvm.h"

int runNode(const NodeSettings& settings) {
  const Location location(settings.x, settings.y);
  std::list<OtherDVM> otherDvms;
  for (const PeerSetting& peer : settings.peers) {
    otherDvms.emplace_back(peer.dvmId, Location(peer.x, peer.y), peer.ip,
                           peer.port, settings.timeoutMs);
  }
  std::list<Item> items;
  for (const ItemSetting& item : settings.items) {
    items.emplace_back(item.code, item.name, item.price);
  }
  std::map<Item, int> stocks;
  auto count = settings.items.begin();
  for (const Item& item : items) stocks[item] = (count++)->count;
  std::list<Sale> sales;

  DVM dvm(settings.dvmId, location, stocks, items, sales, otherDvms);
  ServerSettings server;
  server.listenAddress = settings.listenAddress;
  server.port = settings.port;
  server.readTimeoutMs = settings.timeoutMs;
  Controller controller(&dvm, server);
  std::thread serverThread(&Controller::runServer, &controller);
  controller.run();
  serverThread.join();
  return 0;
}
