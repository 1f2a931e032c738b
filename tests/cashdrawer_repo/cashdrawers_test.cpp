/*
 * Drives the drawer registry through adds, lookups, listings and removals, and checks what each
 * one leaves in the registry, on the log and error queues and on the drawer's device. Stub devices
 * replace USB, so closing can be made to succeed, fail or throw. Records go in as shared pointers
 * and come out as copies that still share the device. One test blocks the log queue on purpose to
 * show that readers are not held up by a waiting Add; others fix the order of log lines, listener
 * calls and listings.
 */
#include "cashdrawer/cashdrawer_repo/cashdrawers.h"

#include "cashdrawer/cashdrawer_repo/printer_drawers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace kcd::cashdrawer::repo {
namespace {

using model::CashDrawer;

// A device whose Close succeeds, reports a failure, or throws; it counts the calls.
class StubDevice : public usbaccess::UsbDevice {
 public:
  // Fail and Throw are kept apart because Remove treats them differently: a thrown exception
  // reaches the error queue, a returned error does not.
  enum class OnClose { Succeed, Fail, Throw };
  explicit StubDevice(OnClose onClose) : onClose_(onClose) {}

  const usbaccess::DeviceDescription& Desc() const override { return desc_; }
  std::string Text() const override { return "vid=06e5,pid=0001,bus=1,addr=2"; }
  common::Status Close() override {
    // Counted before the outcome is chosen, so refused and throwing attempts count as well, and
    // IsClosed turns true after any of them.
    ++closes;
    switch (onClose_) {
      case OnClose::Succeed:
        return {};
      case OnClose::Fail:
        return common::Error("close refused");
      case OnClose::Throw:
        throw std::runtime_error("handle already gone");
    }
    return {};
  }
  bool IsClosed() const override { return closes > 0; }

  std::atomic<int> closes = 0;

 private:
  OnClose onClose_;
  usbaccess::DeviceDescription desc_;
};

// Expects four characters, a separator and the rest: "06e5:0001" splits into "06e5" and "0001". A
// text shorter than five characters makes substr(5) throw. Id and Vidpid are the same here, as the
// registry looks drawers up by Id.
std::shared_ptr<CashDrawer> MakeDrawer(const std::string& vidpid, const std::string& name,
                                       std::shared_ptr<usbaccess::UsbDevice> device = nullptr) {
  auto d = std::make_shared<CashDrawer>();
  d->VendorId = vidpid.substr(0, 4);
  d->ProductId = vidpid.substr(5);
  d->Id = vidpid;
  d->Vidpid = vidpid;
  d->Name = name;
  d->Device = std::move(device);
  return d;
}

// Takes what is queued without waiting for more. The lines are consumed, so a second call returns
// only what was sent in between.
std::vector<std::string> drainLines(common::LogQueue& q) {
  std::vector<std::string> out;
  while (auto s = q.TryReceive()) out.push_back(*s);
  return out;
}

std::vector<std::string> drainErrors(common::ErrorQueue& q) {
  std::vector<std::string> out;
  while (auto e = q.TryReceive()) out.push_back(e->Message());
  return out;
}

class CashDrawersTest : public ::testing::Test {
 protected:
  std::shared_ptr<common::LogQueue> log =
      std::make_shared<common::LogQueue>(common::kLogQueueCapacity);
  std::shared_ptr<common::ErrorQueue> errors =
      std::make_shared<common::ErrorQueue>(common::kErrorQueueCapacity);
  // Must stay below log and errors: members are initialised in the order of declaration, and this
  // one uses both.
  std::shared_ptr<CashDrawers> repo = NewCashDrawersRepo(log, errors);
};

TEST_F(CashDrawersTest, EmptyRegistryHoldsNothing) {
  EXPECT_EQ(repo->Size(), 0);
  EXPECT_FALSE(repo->HasDevice("06e5:0001"));
  EXPECT_FALSE(repo->HasDevice(""));
  EXPECT_TRUE(repo->GetAllCashDrawers().empty());
  repo->Remove("06e5:0001");
  EXPECT_TRUE(drainLines(*log).empty());
  EXPECT_TRUE(drainErrors(*errors).empty());
}

TEST_F(CashDrawersTest, SecondAddOfSameVidpidIsIgnoredAndLogsOnce) {
  repo->Add(MakeDrawer("06e5:0001", "Drawer"));
  repo->Add(MakeDrawer("06e5:0001", "Twin"));
  repo->Add(MakeDrawer("06e5:0002", "Other"));

  EXPECT_EQ(repo->Size(), 2);
  EXPECT_TRUE(repo->HasDevice("06e5:0001"));
  // Ids are compared exactly, so the same hex digits in upper case name no drawer.
  EXPECT_FALSE(repo->HasDevice("06E5:0001"));
  for (const auto& copy : repo->GetAllCashDrawers()) {
    if (copy.Vidpid == "06e5:0001") {
      EXPECT_EQ(copy.Name, "Drawer");
    }
  }
  // The ignored twin leaves no line, so two lines stand for three calls of Add.
  EXPECT_EQ(drainLines(*log), (std::vector<std::string>{"cashdrawer added: 06e5:0001 - Drawer\n",
                                                        "cashdrawer added: 06e5:0002 - Other\n"}));
}

TEST_F(CashDrawersTest, CopiesShareTheDeviceWithTheStoredRecord) {
  auto device = std::make_shared<StubDevice>(StubDevice::OnClose::Succeed);
  auto stored = MakeDrawer("06e5:0001", "Drawer", device);
  repo->Add(stored);

  auto copies = repo->GetAllCashDrawers();
  ASSERT_EQ(copies.size(), 1u);
  // Compares pointers: the copy refers to the very same device, so closing it through the registry
  // is seen by whoever holds a copy.
  EXPECT_EQ(copies[0].Device, stored->Device);
  EXPECT_EQ(copies[0].VendorId, "06e5");
  EXPECT_EQ(copies[0].ProductId, "0001");
  // Changing a copy leaves the registry's record alone.
  copies[0].Name = "changed";
  EXPECT_EQ(repo->GetAllCashDrawers()[0].Name, "Drawer");
}

// One removal and its expected traces: closes is how often the device must have been closed,
// errors what the error queue must hold. The text in what becomes part of the test's name, so it
// may hold only letters and digits.
struct RemoveCase {
  const char* what;
  bool hasDevice;
  StubDevice::OnClose onClose;
  bool withErrorQueue;
  int closes;
  std::vector<std::string> errors;
};

class RemoveTest : public ::testing::TestWithParam<RemoveCase> {};

TEST_P(RemoveTest, TakesRecordOutClosesDeviceAndLogs) {
  const RemoveCase& c = GetParam();
  auto log = std::make_shared<common::LogQueue>(common::kLogQueueCapacity);
  auto errors = std::make_shared<common::ErrorQueue>(common::kErrorQueueCapacity);
  // Without an error queue the registry gets a null pointer and must still survive a Close that
  // throws.
  auto repo = NewCashDrawersRepo(log, c.withErrorQueue ? errors : nullptr);
  auto device = std::make_shared<StubDevice>(c.onClose);
  repo->Add(MakeDrawer("06e5:0003", "Till 3", c.hasDevice ? device : nullptr));
  // Discards the line from Add, so the later comparison sees the removal alone.
  drainLines(*log);

  repo->Remove("06e5:0003");

  EXPECT_EQ(repo->Size(), 0);
  EXPECT_FALSE(repo->HasDevice("06e5:0003"));
  // The stub exists even in the NoDevice case but is not attached to the drawer, so its count
  // stays 0.
  EXPECT_EQ(device->closes, c.closes);
  // The removal is logged whatever Close did: a device that fails to close does not keep its
  // record in the registry.
  EXPECT_EQ(drainLines(*log), std::vector<std::string>{"cashdrawer removed: 06e5:0003 - Till 3\n"});
  EXPECT_EQ(drainErrors(*errors), c.errors);

  repo->Remove("06e5:0003");  // gone already: silent, no second close
  EXPECT_EQ(device->closes, c.closes);
  EXPECT_TRUE(drainLines(*log).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RemoveTest,
    ::testing::Values(
        RemoveCase{"NoDevice", false, StubDevice::OnClose::Succeed, true, 0, {}},
        RemoveCase{"CloseSucceeds", true, StubDevice::OnClose::Succeed, true, 1, {}},
        RemoveCase{"CloseRefused", true, StubDevice::OnClose::Fail, true, 1, {}},
        RemoveCase{"CloseThrows",
                   true,
                   StubDevice::OnClose::Throw,
                   true,
                   1,
                   {"error closing device 06e5:0003: handle already gone"}},
        RemoveCase{"CloseThrowsNoErrorQueue", true, StubDevice::OnClose::Throw, false, 1, {}}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(CashDrawersTest, FindGivesACopyOrNotFound) {
  repo->Add(MakeDrawer("06e5:0001", "Drawer"));
  auto found = repo->Find("06e5:0001");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->Name, "Drawer");
  for (const char* vidpid : {"06e5:0002", "06E5:0001", ""}) {
    auto missing = repo->Find(vidpid);
    ASSERT_FALSE(missing.has_value()) << vidpid;
    // The id is put into the message as given; for the empty one that leaves two spaces between
    // "drawer" and "not".
    EXPECT_EQ(missing.error().Message(), std::string("cash drawer ") + vidpid + " not found");
    EXPECT_EQ(missing.error().Code(), common::ErrorCode::NotFound);
  }
}

// The added line is sent without the registry's lock: while the log queue is full, Add waits
// but readers of the registry go on; they see the drawer once its line is queued.
TEST(CashDrawersBlocking, ReadersGoOnWhileAddWaitsOnFullLogQueue) {
  // With room for one line, the line sent below fills the queue and the next sender has to wait.
  auto log = std::make_shared<common::LogQueue>(1);
  auto repo = NewCashDrawersRepo(log, nullptr);
  ASSERT_TRUE(log->Send("earlier line"));
  // Called by a writer that finds the queue full, just before it waits for room.
  std::promise<void> sendWaits;
  // A promise can be set only once and a second set_value throws, so repeated calls of the helper
  // must do nothing.
  std::once_flag once;
  log->SetHelper(std::make_shared<const std::function<void()>>(
      [&] { std::call_once(once, [&] { sendWaits.set_value(); }); }));

  std::jthread adder([&] { repo->Add(MakeDrawer("06e5:0001", "Drawer")); });
  // Whatever fails below, the adder (and a reader held up with it) is let go before the join.
  struct CloseLog {
    common::LogQueue& q;
    // Declared after adder and so destroyed before it: if the next assertion returns early, the
    // queue is closed first and only then does the jthread join.
    ~CloseLog() { q.Close(); }
  } closeLog{*log};
  ASSERT_EQ(sendWaits.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

  // Runs on its own thread so that a blocked reader shows up as a timeout instead of hanging the
  // test.
  auto reader = std::async(std::launch::async, [&] {
    return std::make_tuple(repo->GetAllCashDrawers().size(), repo->Size(),
                           repo->HasDevice("06e5:0001"), repo->Find("06e5:0001").has_value());
  });
  // Taken while the queue is still full, but asserted only after the line is received and the
  // adder joined, so a failure leaves no thread stuck.
  const auto readerState = reader.wait_for(std::chrono::seconds(10));
  EXPECT_EQ(log->Receive(), "earlier line");  // room for the added line
  adder.join();
  ASSERT_EQ(readerState, std::future_status::ready) << "a reader waited for the log queue";
  // All four answers show an empty registry, because the drawer becomes visible only after its
  // line is queued.
  EXPECT_EQ(reader.get(), std::make_tuple(size_t{0}, int64_t{0}, false, false));
  EXPECT_EQ(repo->Size(), 1);
  EXPECT_EQ(log->TryReceive(), "cashdrawer added: 06e5:0001 - Drawer\n");
  // The helper refers to once and sendWaits, which are destroyed before log, so it is taken off
  // first.
  log->SetHelper(nullptr);
}

// Lines go out in the order of the changes, and a listener hears of a drawer after its line.
TEST_F(CashDrawersTest, LinesAndListenerFollowTheChanges) {
  std::vector<std::string> heard;
  repo->SetChangeListener({
      .Added =
          [&](const CashDrawer& d) {
            // The queue's size at the moment of the call tells how many lines came before. Nothing
            // is drained meanwhile, so the last Add hears 4: three added lines and one removed
            // line.
            heard.push_back("added " + d.Vidpid + " after " + std::to_string(log->Size()));
          },
      .Removed = [&](const std::string& v) { heard.push_back("removed " + v); },
  });
  repo->Add(MakeDrawer("06e5:0001", "A"));
  repo->Add(MakeDrawer("06e5:0002", "B"));
  repo->Remove("06e5:0001");
  repo->Add(MakeDrawer("06e5:0001", "A again"));
  EXPECT_EQ(drainLines(*log), (std::vector<std::string>{
                                  "cashdrawer added: 06e5:0001 - A\n",
                                  "cashdrawer added: 06e5:0002 - B\n",
                                  "cashdrawer removed: 06e5:0001 - A\n",
                                  "cashdrawer added: 06e5:0001 - A again\n",
                              }));
  // Read without any waiting, so the listener must have been called before Add and Remove return.
  EXPECT_EQ(heard, (std::vector<std::string>{"added 06e5:0001 after 1", "added 06e5:0002 after 2",
                                             "removed 06e5:0001", "added 06e5:0001 after 4"}));
}

// The factory's drawers for config.yaml's printer_drawers: each keyed by its id, named (the id
// without a name), with the link its address or serial line asks for; listed after the USB
// drawers, ids by the value of their runs of digits, whatever the order they came in.
TEST_F(CashDrawersTest, DrawersAtAnAddressComeAfterTheUsbOnesInTheOrderOfTheirIds) {
  config::PrinterDrawers entries;
  entries["till10"] = {.Id = "till10", .Address = "127.0.0.1:9101"};
  entries["till2"] = {.Id = "till2", .Name = "Second till", .Address = "[::1]:9100"};
  entries["back"] = {.Id = "back", .Serial = "/dev/ttyUSB0", .Baud = 19200};
  auto printers = NewPrinterDrawers(entries);
  ASSERT_EQ(printers.size(), 3u);
  // Added backwards, till10 first, so a listing in the right order cannot come from the order of
  // insertion.
  for (auto it = printers.rbegin(); it != printers.rend(); ++it) repo->Add(*it);
  repo->Add(MakeDrawer("06e5:0002", "USB two"));
  repo->Add(MakeDrawer("06e5:0001", "USB one"));

  std::vector<std::string> order;
  for (const auto& d : repo->GetAllCashDrawers()) {
    // Link is null for USB drawers, which therefore show only id and name.
    std::string where = d.Link ? " " + std::string(d.Link->ListKey()) + "=" + d.Link->Where() : "";
    order.push_back(d.Id + " " + d.Name + where);
  }
  // Comparing as plain text would put till10 before till2; by the value of the digits 2 comes
  // before 10.
  EXPECT_EQ(order,
            (std::vector<std::string>{
                "06e5:0001 USB one", "06e5:0002 USB two", "back back Serial=/dev/ttyUSB0",
                "till2 Second till Address=[::1]:9100", "till10 till10 Address=127.0.0.1:9101"}));
  auto found = repo->Find("till2");
  ASSERT_TRUE(found);
  // A drawer at an address has no Vidpid, so Id is what finds it, and its label shows the address
  // instead.
  EXPECT_TRUE(found->Vidpid.empty());
  EXPECT_EQ(found->Label(), "cash drawer till2 ([::1]:9100)");
  EXPECT_EQ(drainLines(*log).front(), "cashdrawer added: till10 - till10\n");
}

}  // namespace
}  // namespace kcd::cashdrawer::repo
