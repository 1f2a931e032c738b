// printer-double end to end: the real program, told what to do on its standard input, is
// reached by the network printer link, and says what it got on its standard output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "common/os.h"
#include "gtest/gtest.h"
#include "netprinter/netprinter.h"

extern char** environ;

namespace kcd::netprinter {
namespace {

using namespace std::chrono_literals;
using cashdrawer::model::PrinterLink;
using Clock = PrinterLink::Clock;
using Bytes = std::vector<uint8_t>;

constexpr auto kBound = 5s;

bool StatusArrived(std::span<const uint8_t> soFar) {
  return std::ranges::any_of(soFar, [](uint8_t b) { return (b & 0x93) == 0x12; });
}

// The program with pipes to its standard input and output; stopped and reaped at the end.
class Program {
 public:
  Program() {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    common::UniqueFd inRead(in[0]), outWrite(out[1]);
    input_ = common::UniqueFd(in[1]);
    output_ = common::UniqueFd(out[0]);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inRead.Get(), STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outWrite.Get(), STDOUT_FILENO);
    char* argv[] = {const_cast<char*>(PRINTER_DOUBLE), const_cast<char*>("--switch"),
                    const_cast<char*>("high"), nullptr};
    if (posix_spawn(&pid_, PRINTER_DOUBLE, &actions, nullptr, argv, environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }

  ~Program() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

  bool Started() const { return pid_ > 0; }

  void Say(const std::string& line) {
    std::string text = line + "\n";
    ASSERT_EQ(common::WriteAll(input_.Get(), text), 0);
  }

  // The next line the program writes, or nullopt when none comes within kBound (or output ends).
  std::optional<std::string> NextLine() {
    const auto deadline = Clock::now() + kBound;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      pollfd p{output_.Get(), POLLIN, 0};
      if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return std::nullopt;
      char buf[512];
      ssize_t n = read(output_.Get(), buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Reads lines until want comes; false when it does not within kBound each.
  bool WaitForLine(const std::string& want) {
    while (auto line = NextLine())
      if (*line == want) return true;
    return false;
  }

  // Closes standard input after "quit": the exit status once the program has ended.
  int Quit() {
    Say("quit");
    while (NextLine()) {
    }
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  common::UniqueFd input_, output_;
  std::string buffer_;
};

TEST(PrinterDoubleToolTest, AnswersRefusesAndReportsAsToldOnItsInput) {
  Program program;
  ASSERT_TRUE(program.Started());
  auto port = program.NextLine();
  ASSERT_TRUE(port) << "no port line";
  auto link = NewTcpLink("127.0.0.1:" + *port);
  auto exchange = [&](const Bytes& out, bool reply, Clock::duration deadlineIn) {
    return link->Exchange(out, reply ? PrinterLink::ReplyEnds(StatusArrived) : nullptr,
                          Clock::now() + deadlineIn);
  };

  auto high = exchange({0x10, 0x04, 0x01}, true, kBound);
  EXPECT_EQ(high.value_or(Bytes{}), Bytes{0x16}) << (high ? "" : high.error().Message());
  program.Say("low");
  ASSERT_TRUE(program.WaitForLine("switch low"));
  auto low = exchange({0x10, 0x04, 0x01}, true, kBound);
  EXPECT_EQ(low.value_or(Bytes{}), Bytes{0x12}) << (low ? "" : low.error().Message());

  ASSERT_TRUE(exchange({0x1b, 0x70, 0x00, 0x19, 0xfa}, false, kBound));
  EXPECT_TRUE(program.WaitForLine("connection 3 received: 1b 70 00 19 fa"));

  program.Say("refuse");
  ASSERT_TRUE(program.WaitForLine("refusing"));
  auto refused = exchange({0x10, 0x04, 0x01}, true, 1s);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "connection refused");

  EXPECT_EQ(program.Quit(), 0);
}

}  // namespace
}  // namespace kcd::netprinter
