// The printer drawers' factory: a drawer record for each entry of config.yaml's
// printer_drawers, with the link its entry asks for (a network printer's TCP link, a serial
// printer's line). A new way to reach a printer is one folder and one entry here.
// Threads: any; it only builds records, and connects to nothing.
#pragma once

#include <memory>
#include <vector>

#include "cashdrawer/cashdrawer_model/cashdrawer.h"
#include "config/config.h"

namespace kcd::cashdrawer::repo {

// The drawers of the entries, in their order (ids by value of their runs of digits).
std::vector<std::shared_ptr<model::CashDrawer>> NewPrinterDrawers(
    const config::PrinterDrawers& entries);

}  // namespace kcd::cashdrawer::repo
