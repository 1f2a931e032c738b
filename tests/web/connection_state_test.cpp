// A connection's states without a socket: every legal transition, every other event refused,
// what each state is timed by, and whole exchanges (keep-alive, a slow client, a refusal, a
// stream) driven through the state machine event by event.
#include "web/web/connection_state.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace kcd::web {
namespace {

using S = ConnectionState;
using E = ConnectionEvent;

constexpr S kStates[] = {S::ReadingHead,    S::ReadingBody,       S::TimedOut,  S::RunningHandler,
                         S::AwaitingAnswer, S::WritingAnswer,     S::Idle,      S::WritingRefusal,
                         S::Lingering,      S::WritingStreamHead, S::Streaming, S::WritingStream,
                         S::Closed};
constexpr E kEvents[] = {E::HeadRead,       E::RequestRead,  E::Deferred,       E::Answered,
                         E::AnsweredStream, E::Refused,      E::ReadExpired,    E::KeptAlive,
                         E::Pipelined,      E::FirstByte,    E::RefusalWritten, E::StreamStarted,
                         E::PieceQueued,    E::PieceWritten, E::Close};

struct Transition {
  S from;
  E event;
  S to;
};

// Every transition there is; any other (state, event) pair is refused.
const std::vector<Transition>& LegalTransitions() {
  static const std::vector<Transition> table = [] {
    std::vector<Transition> t = {
        {S::ReadingHead, E::HeadRead, S::ReadingBody},
        {S::ReadingHead, E::RequestRead, S::RunningHandler},
        {S::ReadingBody, E::RequestRead, S::RunningHandler},
        {S::ReadingHead, E::Refused, S::WritingRefusal},
        {S::ReadingBody, E::Refused, S::WritingRefusal},
        {S::TimedOut, E::Refused, S::WritingRefusal},
        {S::ReadingHead, E::ReadExpired, S::TimedOut},
        {S::ReadingBody, E::ReadExpired, S::TimedOut},
        {S::RunningHandler, E::Deferred, S::AwaitingAnswer},
        {S::RunningHandler, E::Answered, S::WritingAnswer},
        {S::AwaitingAnswer, E::Answered, S::WritingAnswer},
        {S::RunningHandler, E::AnsweredStream, S::WritingStreamHead},
        {S::AwaitingAnswer, E::AnsweredStream, S::WritingStreamHead},
        {S::WritingAnswer, E::KeptAlive, S::Idle},
        {S::WritingAnswer, E::Pipelined, S::ReadingHead},
        {S::Idle, E::FirstByte, S::ReadingHead},
        {S::WritingRefusal, E::RefusalWritten, S::Lingering},
        {S::WritingStreamHead, E::StreamStarted, S::Streaming},
        {S::Streaming, E::PieceQueued, S::WritingStream},
        {S::WritingStream, E::PieceWritten, S::Streaming},
    };
    for (S s : kStates)
      if (s != S::Closed) t.push_back({s, E::Close, S::Closed});
    return t;
  }();
  return table;
}

TEST(ConnectionStateTest, EveryEventLeadsWhereTheTableSaysOrIsRefused) {
  std::set<std::pair<S, E>> legal;
  for (const Transition& t : LegalTransitions()) {
    legal.insert({t.from, t.event});
    EXPECT_EQ(Next(t.from, t.event), t.to)
        << "from " << static_cast<int>(t.from) << " on " << static_cast<int>(t.event);
  }
  for (S s : kStates) {
    for (E e : kEvents) {
      if (legal.contains({s, e})) continue;
      EXPECT_EQ(Next(s, e), std::nullopt)
          << "from " << static_cast<int>(s) << " on " << static_cast<int>(e);
    }
  }
}

TEST(ConnectionStateTest, EveryStateButTheFirstIsReachedAndOnlyClosedIsFinal) {
  std::set<S> reached = {S::ReadingHead};
  std::set<S> left;
  for (const Transition& t : LegalTransitions()) {
    reached.insert(t.to);
    left.insert(t.from);
  }
  EXPECT_EQ(reached.size(), std::size(kStates));
  EXPECT_EQ(left.size(), std::size(kStates) - 1);
  EXPECT_FALSE(left.contains(S::Closed));
}

TEST(ConnectionStateTest, WaitsOnTheClientAreTimedAndOnlyConnectionsWithoutWorkMakeRoom) {
  ServerLimits limits;
  limits.RequestTimeout = std::chrono::milliseconds(1);
  limits.IdleTimeout = std::chrono::milliseconds(2);
  limits.WriteTimeout = std::chrono::milliseconds(3);
  using std::chrono::milliseconds;
  // The third column: whether the connection may be closed to make room for a new one.
  const std::tuple<S, std::optional<milliseconds>, bool> cases[] = {
      {S::ReadingHead, milliseconds(1), true},  {S::ReadingBody, milliseconds(1), false},
      {S::TimedOut, std::nullopt, false},       {S::RunningHandler, std::nullopt, false},
      {S::AwaitingAnswer, std::nullopt, false}, {S::WritingAnswer, milliseconds(3), false},
      {S::Idle, milliseconds(2), true},         {S::WritingRefusal, milliseconds(3), false},
      {S::Lingering, kLingerTime, true},        {S::WritingStreamHead, milliseconds(3), false},
      {S::Streaming, std::nullopt, false},      {S::WritingStream, milliseconds(3), false},
      {S::Closed, std::nullopt, false},
  };
  ASSERT_EQ(std::size(cases), std::size(kStates));
  for (const auto& [state, bound, mayMakeRoom] : cases) {
    SCOPED_TRACE(static_cast<int>(state));
    EXPECT_EQ(BoundLength(BoundOf(state), limits), bound);
    EXPECT_EQ(MayMakeRoom(state), mayMakeRoom);
  }
}

// One connection's life as events, each with the state it leads to; nullopt marks an event
// the machine must refuse there, leaving the state as it was.
struct Step {
  E event;
  std::optional<S> state;
};
struct Exchange {
  std::string name;
  std::vector<Step> steps;
};

class ConnectionExchangeTest : public ::testing::TestWithParam<Exchange> {};

TEST_P(ConnectionExchangeTest, MovesThroughItsStatesAndRefusesWhatCannotHappen) {
  ConnectionStateMachine machine;
  ASSERT_EQ(machine.Now(), S::ReadingHead);  // a connection starts waiting for its request
  for (std::size_t i = 0; i < GetParam().steps.size(); ++i) {
    const Step& step = GetParam().steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    const S before = machine.Now();
    EXPECT_EQ(machine.Fire(step.event), step.state.has_value());
    EXPECT_EQ(machine.Now(), step.state.value_or(before));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ConnectionExchangeTest,
    ::testing::Values(
        // GET, kept alive; a second request already buffered (pipelined), then an idle wait,
        // a POST with a body, and the client leaving.
        Exchange{"KeepAliveAndPipelining",
                 {{E::RequestRead, S::RunningHandler},
                  {E::Answered, S::WritingAnswer},
                  {E::Pipelined, S::ReadingHead},
                  {E::RequestRead, S::RunningHandler},
                  {E::Answered, S::WritingAnswer},
                  {E::KeptAlive, S::Idle},
                  {E::HeadRead, std::nullopt},  // nothing is read before the first byte
                  {E::FirstByte, S::ReadingHead},
                  {E::HeadRead, S::ReadingBody},
                  {E::HeadRead, std::nullopt},
                  {E::RequestRead, S::RunningHandler},
                  {E::Answered, S::WritingAnswer},
                  {E::KeptAlive, S::Idle},
                  {E::Close, S::Closed}}},
        // A drawer operation answers later; meanwhile the connection cannot be refused or
        // time out, and an answer that comes after the close is dropped.
        Exchange{"AsynchronousAnswer",
                 {{E::RequestRead, S::RunningHandler},
                  {E::Deferred, S::AwaitingAnswer},
                  {E::ReadExpired, std::nullopt},
                  {E::Refused, std::nullopt},
                  {E::Answered, S::WritingAnswer},
                  {E::Close, S::Closed},
                  {E::Answered, std::nullopt},
                  {E::Close, std::nullopt}}},
        // A client too slow with its body: 408, then the lingering close.
        Exchange{"SlowBodyTimesOut",
                 {{E::HeadRead, S::ReadingBody},
                  {E::ReadExpired, S::TimedOut},
                  {E::RequestRead, std::nullopt},  // a read that ends now still gets 408
                  {E::Refused, S::WritingRefusal},
                  {E::Answered, std::nullopt},
                  {E::RefusalWritten, S::Lingering},
                  {E::FirstByte, std::nullopt},
                  {E::Close, S::Closed}}},
        // A malformed request is refused before any handler runs.
        Exchange{"BadRequestRefused",
                 {{E::Refused, S::WritingRefusal},
                  {E::KeptAlive, std::nullopt},
                  {E::RefusalWritten, S::Lingering},
                  {E::Close, S::Closed}}},
        // A stream: its head, pieces one write at a time, a quiet spell, and the end.
        Exchange{"StreamedAnswer",
                 {{E::RequestRead, S::RunningHandler},
                  {E::AnsweredStream, S::WritingStreamHead},
                  {E::PieceQueued, std::nullopt},  // nothing is sent before the head is out
                  {E::StreamStarted, S::Streaming},
                  {E::PieceQueued, S::WritingStream},
                  {E::PieceQueued, std::nullopt},  // one write at a time
                  {E::PieceWritten, S::Streaming},
                  {E::PieceWritten, std::nullopt},
                  {E::KeptAlive, std::nullopt},  // a stream is the connection's last answer
                  {E::PieceQueued, S::WritingStream},
                  {E::Close, S::Closed},
                  {E::PieceWritten, std::nullopt}}},
        // An asynchronous handler that answers with a stream.
        Exchange{"AsynchronousStream",
                 {{E::RequestRead, S::RunningHandler},
                  {E::Deferred, S::AwaitingAnswer},
                  {E::Deferred, std::nullopt},
                  {E::AnsweredStream, S::WritingStreamHead},
                  {E::Close, S::Closed}}}),
    [](const ::testing::TestParamInfo<Exchange>& info) { return info.param.name; });

}  // namespace
}  // namespace kcd::web
