// The HTTP API server with no drawer connected, for checks run from outside the test binaries:
// it listens on a port of 127.0.0.1 the system picks, prints that port on a line of its own and
// serves until its standard input closes.
#include <unistd.h>

#include <cstdio>

#include "cashdrawer/cashdrawer_repo/cashdrawers.h"
#include "web_test_support.h"

int main() {
  kcd::web::testing::Activity activity;
  kcd::config::Config config;
  config.Security = kcd::config::Security{"secret"};
  auto drawers = kcd::cashdrawer::repo::NewCashDrawersRepo(activity.log, activity.errors);
  kcd::web::testing::RunningServer server(drawers, config, activity);
  if (server.Port() == 0) {
    std::fprintf(stderr, "openapi_serve: the server did not start listening\n");
    return 1;
  }
  std::printf("%d\n", server.Port());
  std::fflush(stdout);
  char bytes[256];
  while (::read(STDIN_FILENO, bytes, sizeof bytes) > 0) {
  }
  return 0;
}
