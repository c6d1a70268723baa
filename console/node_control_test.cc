#include "console/node_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/dvm.h"
#include "domain/mutex.h"
#include "tests/process.h"
#include "tests/silent_name_service.h"

namespace {

// The reload events a machine tells of.
class ReloadRecorder : public EventListener {
 public:
  void onEvent(const Event& event) override {
    if (event.kind != EventKind::kReload) return;
    MutexLock lock(mutex_);
    events_.push_back(event);
  }
  std::vector<Event> events() {
    MutexLock lock(mutex_);
    return events_;
  }

 private:
  Mutex mutex_;
  std::vector<Event> events_;
};

// A machine run with the settings of a configuration file that a test
// rewrites between reloads.
class ReloadTest : public testing::Test {
 protected:
  void start(const std::string& config, HostLookup lookUp = lookUpNow) {
    writeFile(path, config);
    std::ostringstream out;
    std::ostringstream err;
    const ParsedOptions parsed = parseOptions(
        std::vector<std::string>{"dvm", "--config", path}, out, err);
    ASSERT_TRUE(parsed.run) << err.str();
    MachineLinks links;
    links.events = &recorder;
    std::map<Item, int> stocks;
    for (const Item& item : catalogueOf(parsed.settings)) stocks[item] = 10;
    dvm = std::make_unique<DVM>(parsed.settings.dvmId, Location(0, 0),
                                std::move(stocks), catalogueOf(parsed.settings),
                                std::list<Sale>{},
                                otherMachinesOf(parsed.settings), links);
    control = std::make_unique<NodeControl>(
        dvm.get(), parsed.settings, [] { return 0; }, [] { return 0; },
        std::move(lookUp));
  }

  TempDir dir;
  const std::string path = dir.file("node.toml");
  ReloadRecorder recorder;
  std::unique_ptr<DVM> dvm;
  std::unique_ptr<NodeControl> control;
};

const char kConfig[] =
    "id = 1\n"
    "timeout-ms = 3000\n"
    "hold-hours = 1.0\n"
    "peer = [\"2,3,4,127.0.0.1,9002\"]\n"
    "item = [\"01,콜라,1500,10\"]\n";

// Every setting a reload changes is in its report and in its event, old
// and new; one that takes a restart is named as left as it is.
TEST_F(ReloadTest, EveryChangeIsRecordedOldToNew) {
  start(kConfig);
  writeFile(path,
            "id = 1\n"
            "timeout-ms = 2000\n"
            "hold-hours = 2.0\n"
            "port = 9100\n"
            "peer = [\"2,3,4,127.0.0.1,9012\", \"3,5,6,127.0.0.1,9003\"]\n"
            "item = [\"01,콜라,1700,10\"]\n");
  const ControlResult<ReloadReport> result = control->reload();
  ASSERT_TRUE(result.ok()) << result.reason();
  const std::vector<Event> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, EventResult::kApplied);
  for (const char* line :
       {"price of 01: 1500 -> 1700", "timeout-ms: 3000 -> 2000",
        "hold-hours: 1 -> 2",
        "peer 2: 3,4,127.0.0.1,9002 -> 3,4,127.0.0.1,9012",
        "peer 3 added: 5,6,127.0.0.1,9003",
        "port: 9000 -> 9100 (takes a restart; left as it is)"}) {
    EXPECT_NE(events[0].detail.find(line), std::string::npos)
        << line << "\n"
        << events[0].detail;
  }
  EXPECT_EQ(control->holdHours(), 2.0);
  EXPECT_EQ(dvm->store().eventCount("reload"), 1);

  // Read again: what was applied is not told again; the port still waits
  // for a restart. With the file as at the start but for the port, nothing
  // changes.
  ASSERT_TRUE(control->reload().ok());
  ASSERT_EQ(recorder.events().size(), 2u);
  EXPECT_EQ(recorder.events()[1].detail,
            "port: 9000 -> 9100 (takes a restart; left as it is)");
  writeFile(path, kConfig);
  ASSERT_TRUE(control->reload().ok());
  writeFile(path, kConfig);
  ASSERT_TRUE(control->reload().ok());
  ASSERT_EQ(recorder.events().size(), 4u);
  EXPECT_EQ(recorder.events()[3].detail, "no change");
}

// A reload reads the fleet file again, with the places, and applies a new
// search mode; a new address of this machine's own entry waits for a
// restart.
TEST_F(ReloadTest, FleetFileAndSearchModeAreReadAgain) {
  const std::string fleet = dir.file("fleet.toml");
  writeFile(fleet,
            "machine = [\"1,0,0,127.0.0.1,9001\", \"2,3,4,127.0.0.1,9002\"]\n");
  start("fleet = \"" + fleet + "\"\nitem = [\"01,콜라,1500,10\"]\n");
  EXPECT_EQ(dvm->getOtherDvms().size(), 1u);
  EXPECT_EQ(control->status().value().place, "");
  writeFile(
      fleet,
      "machine = [\"1,0,0,127.0.0.5,9001,로비\", \"2,3,4,127.0.0.1,9002\",\n"
      "  \"3,5,6,127.0.0.1,9003,정문 앞\"]\n");
  writeFile(path,
            "fleet = \"" + fleet +
                "\"\nsearch = \"nearest\"\nitem = [\"01,콜라,1500,10\"]\n");
  ASSERT_TRUE(control->reload().ok());
  const std::vector<Event> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  for (const char* line :
       {"peer 3 added: 5,6,127.0.0.1,9003,정문 앞", "search: all -> nearest",
        "place:  -> 로비",
        "fleet address: 127.0.0.1 -> 127.0.0.5 (takes a restart; left as it "
        "is)"}) {
    EXPECT_NE(events[0].detail.find(line), std::string::npos)
        << line << "\n"
        << events[0].detail;
  }
  ASSERT_EQ(dvm->getOtherDvms().size(), 2u);
  EXPECT_EQ(dvm->getOtherDvms().back().getPlace(), "정문 앞");
  EXPECT_EQ(dvm->getPlace(), "로비");
  EXPECT_EQ(control->status().value().place, "로비");
  EXPECT_EQ(dvm->searchSettings().mode, SearchMode::kNearest);
}

TEST_F(ReloadTest, RefusedReloadIsRecordedWithItsReason) {
  start(kConfig);
  writeFile(path, "id = 1\ntimeout-ms = 0\n");
  const ControlResult<ReloadReport> result = control->reload();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.reason().find("timeout-ms"), std::string::npos)
      << result.reason();
  const std::vector<Event> events = recorder.events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].result, EventResult::kRefused);
  EXPECT_EQ(events[0].detail, result.reason());
  EXPECT_EQ(dvm->store().eventCount("reload"), 1);
  EXPECT_EQ(control->holdHours(), 1.0);
}

// A name service that never answers holds neither the thread that asks for
// a reload nor a stop: the lookup is given up at its time limit, the
// control channel goes on answering meanwhile, and a stop gives it up at
// once.
TEST_F(ReloadTest, LookupThatNeverAnswersHoldsNoCallerAndNoStop) {
  auto silent = std::make_shared<SilentNameService>();
  start(kConfig, [silent](const std::string& host, std::string* ip) {
    return host == "never.example" ? silent->lookUp(ip) : lookUpNow(host, ip);
  });
  writeFile(path,
            "id = 1\npeer = [\"2,3,4,never.example,9002\"]\n"
            "item = [\"01,콜라,1500,10\"]\n");

  auto first =
      std::async(std::launch::async, [&] { return control->reload(); });
  silent->waitAsked();
  const ControlResult<ReloadReport> second = control->reload();
  ASSERT_FALSE(second.ok());
  EXPECT_NE(second.reason().find("in progress"), std::string::npos);
  EXPECT_TRUE(control->status().ok());
  const ControlResult<ReloadReport> timedOut = first.get();
  ASSERT_FALSE(timedOut.ok());
  EXPECT_NE(timedOut.reason().find("never.example"), std::string::npos)
      << timedOut.reason();
  EXPECT_NE(timedOut.reason().find("not looked up in time"), std::string::npos)
      << timedOut.reason();
  ASSERT_EQ(recorder.events().size(), 1u);
  EXPECT_EQ(recorder.events()[0].result, EventResult::kRefused);

  // A reload asked for by a signal returns at once; the stop does not wait
  // for its lookup, which is still without an answer.
  const int askedBefore = [&] {
    MutexLock lock(silent->mutex);
    return silent->asked;
  }();
  control->requestReload();
  {
    MutexLock lock(silent->mutex);
    while (silent->asked <= askedBefore) {
      silent->changed.wait(silent->mutex);
    }
  }
  control->stopReloading();
  EXPECT_EQ(recorder.events().size(), 1u);
  silent->release();
}

}  // namespace
