// Finding a printer's node from the kernel's picture of it: the interface's sysfs folder is
// named by bus, port path, configuration and interface, and its usbmisc/lpN entry names the
// node. A sysfs and a /dev made of real folders in a temporary one.
#include "usbaccess/printer_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace kcd::usbaccess {
namespace {

namespace fs = std::filesystem;

class PrinterNodeOfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "kcd-printer-node-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    roots_ = {(root_ / "sys").string(), (root_ / "dev").string()};
  }
  void TearDown() override { fs::remove_all(root_); }

  // The interface's folder as the kernel shows it, with the driver's entry when given.
  void Interface(const std::string& name, const std::string& lp) {
    const fs::path folder = root_ / "sys/devices/pci0000:00/usb" / name;
    fs::create_directories(lp.empty() ? folder : folder / "usbmisc" / lp);
    fs::create_directories(root_ / "sys/bus/usb/devices");
    fs::create_directory_symlink(folder, root_ / "sys/bus/usb/devices" / name);
  }

  fs::path root_;
  SystemRoots roots_;
};

DeviceDescription On(int64_t bus, std::optional<std::vector<int64_t>> path) {
  DeviceDescription d;
  d.Bus = bus;
  d.Path = std::move(path);
  return d;
}

TEST_F(PrinterNodeOfTest, TheInterfacesUsbmiscEntryNamesTheNode) {
  Interface("1-3:1.0", "lp0");
  Interface("2-1.4:2.0", "lp1");
  Interface("1-5:1.0", "");  // no printer driver holds it
  struct Case {
    const char* what;
    DeviceDescription device;
    int64_t config;
    std::optional<std::string> want;
  } cases[] = {
      {"root port", On(1, std::vector<int64_t>{3}), 1, roots_.Dev + "/usb/lp0"},
      {"behind a hub, configuration 2", On(2, std::vector<int64_t>{1, 4}), 2,
       roots_.Dev + "/usb/lp1"},
      {"another configuration", On(1, std::vector<int64_t>{3}), 2, std::nullopt},
      {"no printer driver", On(1, std::vector<int64_t>{5}), 1, std::nullopt},
      {"not in sysfs", On(1, std::vector<int64_t>{7}), 1, std::nullopt},
      {"no port path", On(1, std::nullopt), 1, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(PrinterNodeOf(c.device, c.config, 0, roots_), c.want) << c.what;
}

}  // namespace
}  // namespace kcd::usbaccess
