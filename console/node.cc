#include "console/node.h"

#include <csignal>
#include <iostream>
#include <list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "console/controller.h"
#include "core/dvm.h"
#include "core/state_store.h"
#include "net/peer_client.h"
#include "net/request_handler.h"
#include "net/request_server.h"

namespace {

// Opens the state file and reads the stored units and held codes; stores
// the configured units of items the file does not hold yet. Null, with the
// reason written to standard error, when the file cannot serve.
std::unique_ptr<StateStore> openState(const NodeSettings& settings,
                                      std::map<std::string, int>* units,
                                      std::vector<HeldCode>* held) {
  std::string error;
  std::unique_ptr<StateStore> store =
      StateStore::open(settings.statePath, false, &error);
  std::map<std::string, int> stored;
  if (store && !store->load(&stored, held, &error)) {
    error = "cannot read state file " + settings.statePath + ": " + error;
    store.reset();
  }
  std::map<std::string, int> missing;
  for (const ItemSetting& item : settings.items) {
    const auto found = stored.find(item.code);
    if (found == stored.end()) {
      missing[item.code] = item.count;
      (*units)[item.code] = item.count;
    } else {
      (*units)[item.code] = found->second;
    }
  }
  if (store && !store->addMissingStock(missing)) {
    error = "cannot write state file " + settings.statePath;
    store.reset();
  }
  if (!store) std::cerr << "dvm: " << error << "\n";
  return store;
}

}  // namespace

int runNode(const NodeSettings& settings) {
  std::signal(SIGPIPE, SIG_IGN);
  std::map<std::string, int> units;
  for (const ItemSetting& item : settings.items) units[item.code] = item.count;
  std::vector<HeldCode> held;
  std::unique_ptr<StateStore> store;
  if (!settings.statePath.empty()) {
    store = openState(settings, &units, &held);
    if (!store) return 2;
  }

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
  for (const Item& item : items) stocks[item] = units[item.code];

  BlockingPeerLink peerLink;
  MachineLinks links;
  links.store = store.get();
  links.peers = &peerLink;
  DVM dvm(settings.dvmId, location, std::move(stocks), std::move(items), {},
          std::move(otherDvms), links);
  dvm.restoreHeldCodes(held);
  Controller controller(&dvm);
  const PeerRequestHandler requests(&dvm, controller.getLocation());
  RequestServer server(
      settings.listenAddress, settings.port, settings.timeoutMs,
      [&requests](const std::string& request, const std::string& peerIp) {
        return requests.answer(request, peerIp);
      });
  std::thread serverThread([&server] {
    if (!server.open()) return;
    std::cout << ("DVM Controller Server is running on port " +
                  std::to_string(server.port()) + "...\n")
              << std::flush;
    server.serve();
  });
  controller.run();
  serverThread.join();
  return 0;
}
