// The drawer list's JSON form and the JSON answers, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "web/routes/routes.h"

namespace kcd::web::routes {
namespace {

using namespace std::chrono_literals;

// Pins the text that MarshalCashDrawers and JsonString produce, down to spacing, key order and
// escapes. ExampleDrawer fills a device description with endpoints from MakeEndpoint and hands it
// to a FixedDevice, so a drawer with a device can be marshalled without USB hardware. The full
// drawer is compared with a golden file, the smaller cases with text written in the tests.
class FixedDevice : public usbaccess::UsbDevice {
 public:
  explicit FixedDevice(usbaccess::DeviceDescription desc) : desc_(std::move(desc)) {}
  const usbaccess::DeviceDescription& Desc() const override { return desc_; }
  std::string Text() const override { return "fixed"; }
  common::Status Close() override { return {}; }
  bool IsClosed() const override { return false; }

 private:
  usbaccess::DeviceDescription desc_;
};

// Binary mode keeps the line ends as stored, which a byte-for-byte comparison needs. A file that
// cannot be opened gives an empty string, so it is the caller's comparison that fails.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

usbaccess::EndpointDescription MakeEndpoint(uint8_t address, bool in) {
  usbaccess::EndpointDescription ep;
  ep.Address = address;
  // The low four bits are the endpoint number: 0x81 gives 1. The direction comes from the
  // parameter, so callers must keep it in step with the address's top bit.
  ep.Number = address & 0x0f;
  ep.Direction = in ? usbaccess::Direction::In : usbaccess::Direction::Out;
  ep.MaxPacketSize = 8;
  ep.TransferType = usbaccess::TransferType::Interrupt;
  ep.PollInterval = 10ms;
  return ep;
}

// The drawer of the documented example: one configuration, interrupt IN 0x81, OUT 0x02.
CashDrawer ExampleDrawer() {
  usbaccess::AlternateSetting setting;
  setting.Class = 3;
  setting.Endpoints[0x02] = MakeEndpoint(0x02, false);
  setting.Endpoints[0x81] = MakeEndpoint(0x81, true);
  usbaccess::ConfigDescription config;
  config.Number = 1;
  config.MaxPower = 100;
  config.Interfaces.push_back({0, {setting}});
  usbaccess::DeviceDescription desc;
  desc.Bus = 1;
  desc.Address = 7;
  desc.Speed = usbaccess::Speed::Full;
  desc.Port = 3;
  desc.Path = std::vector<int64_t>{3};
  desc.Spec = 0x0200;
  desc.Device = 0x0100;
  desc.Vendor = 0x06e5;
  desc.Product = 0x0001;
  desc.MaxControlPacketSize = 8;
  desc.Configs[1] = config;
  CashDrawer d;
  d.VendorId = "06e5";
  d.ProductId = "0001";
  d.Name = "Cash Drawer";
  d.Vidpid = "06e5:0001";
  d.Device = std::make_shared<FixedDevice>(desc);
  return d;
}

TEST(DrawerListJsonTest, MatchesTheDocumentedExample) {
  auto text = MarshalCashDrawers({ExampleDrawer()});
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(*text, ReadFile(KCD_WEB_GOLDEN_DIR "/list_example.json"));
}

TEST(DrawerListJsonTest, EmptyListsNullsAndTextSortedKeys) {
  EXPECT_EQ(MarshalCashDrawers({}).value_or("?"), "[]");

  CashDrawer none;
  none.VendorId = "06e5";
  none.Name = "a<b>&c";
  auto text = MarshalCashDrawers({none});
  ASSERT_TRUE(text);
  // A missing device is written as null while unset strings stay as empty ones, and the text ends
  // without a newline.
  EXPECT_EQ(*text,
            "[\n  {\n    \"VendorId\": \"06e5\",\n    \"ProductId\": \"\",\n"
            "    \"Name\": \"a\\u003cb\\u003e\\u0026c\",\n    \"Vidpid\": \"\",\n"
            "    \"Device\": null,\n    \"Mu\": {}\n  }\n]");

  usbaccess::DeviceDescription desc;  // no port path, no configuration
  desc.Configs[2].Number = 2;
  desc.Configs[10].Number = 10;
  CashDrawer d;
  d.Device = std::make_shared<FixedDevice>(desc);
  text = MarshalCashDrawers({d});
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"Path\": null"), std::string::npos);
  EXPECT_NE(text->find("\"Interfaces\": []"), std::string::npos);
  // Configuration numbers are sorted as text: "10" comes before "2" because '1' is less than '2',
  // although 2 is the smaller number.
  auto ten = text->find("\"10\": {"), two = text->find("\"2\": {");
  ASSERT_NE(ten, std::string::npos);
  ASSERT_NE(two, std::string::npos);
  EXPECT_LT(ten, two);
}

TEST(DrawerListJsonTest, TextEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", R"("plain")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {"<>&", R"("\u003c\u003e\u0026")"},
      {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"bad\xff"
       "end",
       R"("bad\ufffdend")"},
      {"cut\xe2\x80", R"("cut\ufffd")"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(JsonString(in), out) << in;
}

}  // namespace
}  // namespace kcd::web::routes
