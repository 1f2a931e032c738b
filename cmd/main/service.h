// The service library, everything the program runs besides its windows.
// Owns: the activity log (pump, cashdrawer.log and its old text), the service's threads, the
// shutdown sequence and the signal watcher, the workstation's address and connection string.
// May call: internal/common, config, cashdrawer, usb, web and POSIX; never Qt. The desktop
// shell reaches it only through LogViewSink and the quit callback given to Shutdown.
// Threads: main's thread (the GUI thread) calls everything here, except
//   - LogPump::Run, WatchSignals and the components' runs: each on a Workers thread of its own;
//   - Shutdown::Run and LogViewSink::ShowText: any thread.
#pragma once

#include "local_ip.h"       // GetLocalIP, ConnectionString: main's thread
#include "log_file.h"       // LogFile, ReadExistingLogs: main's thread
#include "log_pump.h"       // LogPump: built on main's thread, then Run on a worker
#include "log_view_sink.h"  // LogViewSink::ShowText: the pump's thread
#include "shutdown.h"       // Shutdown::Run: any thread
#include "signal_watcher.h" // BlockShutdownSignals: main, first; WatchSignals: a worker
#include "workers.h"        // Workers: main's thread; the work: a thread each
