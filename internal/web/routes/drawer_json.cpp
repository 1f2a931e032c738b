/*
 * Turns the drawer list into indented JSON text, and a single string into a JSON literal.
 * MarshalCashDrawers builds one tree per drawer, going down from device to configuration,
 * interface, setting and endpoint, with members in the order they are assigned. Both ways out end
 * in dump, which adds the escapes the library leaves out.
 */
#include <algorithm>
#include <nlohmann/json.hpp>

#include "web/routes/routes.h"

namespace kcd::web::routes {

namespace {

using nlohmann::ordered_json;

// Members of a numeric-keyed map, keys written in decimal and sorted as text ("129" < "2").
template <class Map, class Fn>
ordered_json SortedByText(const Map& map, Fn toJson) {
  // Holds pointers to the map's own values, so nothing is copied before toJson; the map must not
  // change while this runs.
  std::vector<std::pair<std::string, const typename Map::mapped_type*>> members;
  for (const auto& [key, value] : map) members.emplace_back(std::to_string(key), &value);
  std::sort(members.begin(), members.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  // ordered_json keeps insertion order, so the sort above decides the order in the text. object()
  // also makes an empty map come out as {} and not as null.
  ordered_json out = ordered_json::object();
  for (const auto& [key, value] : members) out[key] = toJson(*value);
  return out;
}

ordered_json EndpointJson(const usbaccess::EndpointDescription& ep) {
  ordered_json j = ordered_json::object();
  j["Address"] = ep.Address;
  j["Number"] = ep.Number;
  j["Direction"] = ep.Direction == usbaccess::Direction::In;
  j["MaxPacketSize"] = ep.MaxPacketSize;
  j["TransferType"] = usbaccess::ToNumber(ep.TransferType);
  // The bare tick count, in the unit of PollInterval's own type; the OpenAPI description tells
  // clients nanoseconds.
  j["PollInterval"] = static_cast<int64_t>(ep.PollInterval.count());
  j["IsoSyncType"] = usbaccess::ToNumber(ep.IsoSyncType);
  j["UsageType"] = usbaccess::ToNumber(ep.UsageType);
  return j;
}

ordered_json SettingJson(const usbaccess::AlternateSetting& s) {
  ordered_json j = ordered_json::object();
  j["Number"] = s.Number;
  j["Alternate"] = s.Alternate;
  j["Class"] = s.Class;
  j["SubClass"] = s.SubClass;
  j["Protocol"] = s.Protocol;
  j["Endpoints"] = SortedByText(s.Endpoints, EndpointJson);
  return j;
}

ordered_json InterfaceJson(const usbaccess::InterfaceDescription& i) {
  ordered_json j = ordered_json::object();
  j["Number"] = i.Number;
  ordered_json settings = ordered_json::array();
  for (const auto& s : i.AltSettings) settings.push_back(SettingJson(s));
  j["AltSettings"] = std::move(settings);
  return j;
}

ordered_json ConfigJson(const usbaccess::ConfigDescription& c) {
  ordered_json j = ordered_json::object();
  j["Number"] = c.Number;
  j["SelfPowered"] = c.SelfPowered;
  j["RemoteWakeup"] = c.RemoteWakeup;
  j["MaxPower"] = c.MaxPower;
  ordered_json interfaces = ordered_json::array();
  for (const auto& i : c.Interfaces) interfaces.push_back(InterfaceJson(i));
  j["Interfaces"] = std::move(interfaces);
  return j;
}

ordered_json DescriptionJson(const usbaccess::DeviceDescription& d) {
  ordered_json j = ordered_json::object();
  j["Bus"] = d.Bus;
  j["Address"] = d.Address;
  j["Speed"] = usbaccess::ToNumber(d.Speed);
  j["Port"] = d.Port;
  // An absent path gives null, while a path that is there but empty gives [].
  if (d.Path) {
    ordered_json path = ordered_json::array();
    for (auto p : *d.Path) path.push_back(p);
    j["Path"] = std::move(path);
  } else {
    j["Path"] = nullptr;
  }
  j["Spec"] = d.Spec;
  j["Device"] = d.Device;
  j["Vendor"] = d.Vendor;
  j["Product"] = d.Product;
  j["Class"] = d.Class;
  j["SubClass"] = d.SubClass;
  j["Protocol"] = d.Protocol;
  j["MaxControlPacketSize"] = d.MaxControlPacketSize;
  j["Configs"] = SortedByText(d.Configs, ConfigJson);
  return j;
}

ordered_json DrawerJson(const CashDrawer& drawer) {
  ordered_json j = ordered_json::object();
  // Link decides the shape: with it the object ends after three members, the key of the third
  // coming from the link itself.
  if (drawer.Link) {
    // A drawer behind a printer at an address: its id, its name and where the printer is.
    j["Id"] = drawer.Id;
    j["Name"] = drawer.Name;
    j[std::string(drawer.Link->ListKey())] = drawer.Link->Where();
    return j;
  }
  j["VendorId"] = drawer.VendorId;
  j["ProductId"] = drawer.ProductId;
  j["Name"] = drawer.Name;
  j["Vidpid"] = drawer.Vidpid;
  if (drawer.Device) {
    ordered_json device = ordered_json::object();
    device["Desc"] = DescriptionJson(drawer.Device->Desc());
    // The listing's field for a control time-out; the service sets none, so it is always 0.
    device["ControlTimeout"] = 0;
    j["Device"] = std::move(device);
  } else {
    j["Device"] = nullptr;
  }
  // The listing's field for a lock, kept for the clients that read the list: always empty.
  j["Mu"] = ordered_json::object();
  return j;
}

// The library writes "<", ">", "&", U+2028 and U+2029 raw and bad UTF-8 as a raw U+FFFD.
// Those bytes can only stand inside strings of the dumped text, so escaping them byte-wise
// afterwards is sound.
std::string HtmlSafe(const std::string& dumped) {
  std::string out;
  out.reserve(dumped.size());
  for (std::size_t i = 0; i < dumped.size(); ++i) {
    char c = dumped[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < dumped.size() && dumped[i + 1] == '\x80' &&
               (dumped[i + 2] == '\xA8' || dumped[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9, so the third byte picks the escape.
      // Other characters that start with E2 are copied byte by byte.
      out += dumped[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (c == '\xEF' && i + 2 < dumped.size() && dumped[i + 1] == '\xBF' &&
               dumped[i + 2] == '\xBD') {
      // EF BF BD is U+FFFD, so one that stood in the input is escaped too, not just those put in
      // for bad bytes.
      out += "\\ufffd";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dump(const ordered_json& j, int indent) {
  // ensure_ascii is false, so other non-ASCII text stays UTF-8. The replace handler keeps bad
  // UTF-8 from throwing, and an indent of -1 gives one line.
  return HtmlSafe(j.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace));
}

}  // namespace

// The result has its quotes already, so callers must not add their own.
std::string JsonString(std::string_view text) { return dump(ordered_json(std::string(text)), -1); }

common::Result<std::string> MarshalCashDrawers(const std::vector<CashDrawer>& drawers) {
  try {
    ordered_json list = ordered_json::array();
    for (const auto& d : drawers) list.push_back(DrawerJson(d));
    return dump(list, 2);
  } catch (const std::exception& e) {
    // Exceptions from building or dumping the tree end here as a failed Result, so callers check
    // the Result and need no catch for them.
    return common::Fail(e.what());
  }
}

}  // namespace kcd::web::routes
