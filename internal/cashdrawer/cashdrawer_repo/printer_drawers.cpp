#include "cashdrawer/cashdrawer_repo/printer_drawers.h"

#include "netprinter/netprinter.h"
#include "serialprinter/serialprinter.h"

namespace kcd::cashdrawer::repo {

namespace {

// The link an entry asks for: the config reader lets exactly one of address and serial through.
std::shared_ptr<const model::PrinterLink> LinkFor(const config::PrinterDrawer& entry) {
  if (entry.Address) return netprinter::NewTcpLink(*entry.Address);
  if (entry.Serial)
    return serialprinter::NewSerialLink(*entry.Serial, entry.EffectiveBaud(),
                                        entry.EffectiveFlow());
  return nullptr;
}

}  // namespace

std::vector<std::shared_ptr<model::CashDrawer>> NewPrinterDrawers(
    const config::PrinterDrawers& entries) {
  std::vector<std::shared_ptr<model::CashDrawer>> drawers;
  for (const auto& [id, entry] : entries) {
    auto link = LinkFor(entry);
    if (!link) continue;
    config::PrinterDrawer named = entry;
    named.Id = id;  // the map key is the id
    drawers.push_back(model::NewPrinterDrawer(named, std::move(link)));
  }
  return drawers;
}

}  // namespace kcd::cashdrawer::repo
