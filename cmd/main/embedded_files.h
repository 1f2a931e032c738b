// Files built into the program as Qt resources: "version" ("v1.2.0\n", generated from the
// project version) and "kestrovane-cashdrawer.ico". They are compiled into the executable
// (kcd_embed_files in this folder's CMakeLists), not into the shell library, so that their
// static registration is never dropped by the linker.
#pragma once

#include <QByteArray>
#include <string>

#include "common/error.h"

namespace kcd::cmd_main {

// The bytes of the built-in file `name`, or an error when the program carries no such file.
[[nodiscard]] common::Result<QByteArray> ReadEmbeddedFile(const std::string& name);

}  // namespace kcd::cmd_main
