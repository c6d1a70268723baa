// Fuzzes the state store with hostile state files: whatever the file at the
// path holds, the look that changes nothing (inspect) and the start-up open
// end with a verdict, never a crash, and a file that opens serves its reads
// and a write. An input whose first byte is even is a list of patches, three
// bytes each (offset high, offset low, value), over a sound state file
// holding sales, held codes and events; an odd first byte makes the rest of
// the input the whole file.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/state_store.h"
#include "fuzz/fuzz_check.h"

namespace {

std::string readAll(const std::string& path) {
  std::string bytes;
  if (FILE* file = std::fopen(path.c_str(), "rb")) {
    char buffer[4096];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof(buffer), file));)
      bytes.append(buffer, got);
    std::fclose(file);
  }
  return bytes;
}

void writeAll(const std::string& path, const std::string& bytes) {
  FILE* file = std::fopen(path.c_str(), "wb");
  check(file != nullptr, "the state file can be written");
  std::fwrite(bytes.data(), 1, bytes.size(), file);
  std::fclose(file);
}

StateChange heldSale(const std::string& code, int units) {
  StateChange change;
  SaleRow row;
  row.saleId = "SALE_1800000000";
  row.saleTime = "Fri Jan 15 08:00:00 2027";
  row.item = Item("01", "cola", 1500);
  row.itemNum = units;
  row.totalPrice = 1500 * units;
  row.prepaidFor = 0;
  row.certCode = code;
  row.fromDvm = 2;
  change.sale = row;
  change.unitDeltas.emplace_back("01", -units);
  Event event(EventKind::kPrepaymentReceived);
  event.item = "01";
  event.units = units;
  event.code = code;
  event.result = EventResult::kAccepted;
  change.events.push_back(event);
  return change;
}

// The folder for the files, and the sound state file the patches go over,
// made once.
struct Setting {
  std::string folder;
  std::string path;
  std::string sound;
};

const Setting& setting() {
  static const Setting* const made = [] {
    char folder[] = "/tmp/dvm-fuzz-state.XXXXXX";
    check(::mkdtemp(folder) != nullptr, "a folder for the state file");
    auto* s = new Setting{folder, std::string(folder) + "/state.db", ""};
    // The folder goes with its files when the fuzzer exits.
    std::atexit([] {
      const Setting& made = setting();
      for (const char* suffix : {"", "-wal", "-shm", "-journal", ".lock"}) {
        ::unlink((made.path + suffix).c_str());
      }
      ::rmdir(made.folder.c_str());
    });
    {
      std::unique_ptr<StateStore> store;
      check(StateStore::open(s->path, false, &store).ok(), "a sound file");
      store->addMissingStock({{"01", 40}, {"02", 7}});
      for (const char* code : {"aB3dE", "zZ9yY", "Q1w2E"}) {
        StateChange change = heldSale(code, 2);
        store->commit({&change});
      }
      StateChange redeem;
      redeem.redeemCode = "zZ9yY";
      store->commit({&redeem});
    }
    s->sound = readAll(s->path);
    check(!s->sound.empty(), "the sound file was written");
    return s;
  }();
  return *made;
}

std::string fileFor(const std::uint8_t* data, std::size_t size) {
  if (size > 0 && (data[0] & 1) != 0) {
    return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
  }
  std::string bytes = setting().sound;
  for (std::size_t i = 1; i + 2 < size; i += 3) {
    const std::size_t at = std::size_t{data[i]} << 8 | data[i + 1];
    if (at < bytes.size()) bytes[at] = static_cast<char>(data[i + 2]);
  }
  return bytes;
}

// A store that opened serves every read and one more write, whatever the
// file held.
void use(StateStore* store) {
  std::map<std::string, int> units;
  std::vector<HeldCode> held;
  std::string error;
  if (store->load(&units, &held, &error)) {
    for (const auto& [code, count] : units) {
      check(count >= 0, "loaded units are a count");
    }
  } else {
    check(!error.empty(), "a refused load says why");
  }
  store->sales();
  store->issuedCodes();
  store->counters();
  store->eventCount("sale");
  store->codesBefore(true, 0, 0, 10);
  store->codesBefore(false, 0, 1, 10);
  store->eventsBefore("", 0, 0, 10);
  StateChange change = heldSale("N3w0n", 1);
  const std::vector<WriteOutcome> outcomes = store->commit({&change});
  check(outcomes.size() == 1, "one outcome per change");
  store->checkHealth();
  store->close();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const Setting& s = setting();
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    ::unlink((s.path + suffix).c_str());
  }
  writeAll(s.path, fileFor(data, size));
  StateSummary summary;
  const Status inspected = StateStore::inspect(s.path, false, &summary);
  check(inspected.ok() || !inspected.message().empty(),
        "a refused file is named with a reason");
  std::unique_ptr<StateStore> store;
  const Status opened = StateStore::open(s.path, false, &store);
  check(opened.ok() == (store != nullptr), "a store exactly when ok");
  if (!opened.ok()) {
    check(opened.message().find(s.path) != std::string::npos,
          "the refusal names the file");
    return 0;
  }
  use(store.get());
  return 0;
}
