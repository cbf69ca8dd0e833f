// The matching of a Redis connection's replies to its calls, without a
// socket: the bytes a pipeline writes for its commands, and what the bytes
// it is fed answer each call.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "registry/redis_pipeline.h"

namespace {

using namespace std::string_literals;
using registry::CallError;
using registry::Clock;
using registry::Command;
using registry::RedisPipeline;
using registry::Reply;
using registry::replyType;

/// A call that counts how often the pipeline answered it.
struct TestCall final : registry::PipelineCall {
  int answers = 0;
  void answer() override { ++answers; }
};

constexpr registry::ReplyTypes kNilOnly = replyType(Reply::Type::kNil);
constexpr registry::ReplyTypes kSetAnswers =
    replyType(Reply::Type::kStatus) | replyType(Reply::Type::kNil);
constexpr registry::ReplyTypes kGetAnswers =
    replyType(Reply::Type::kString) | replyType(Reply::Type::kNil);

constexpr std::string_view kSetArgs[] = {"SET", "k", "v", "NX"};
constexpr std::string_view kGetArgs[] = {"GET", "k"};
constexpr std::string_view kPingArgs[] = {"PING"};

/// The stores' two commands: a write whose every reply answers at once, and
/// a lookup whose nil waits for the echo after it.
const Command kSet{kSetArgs, kSetAnswers};
const Command kGet{kGetArgs, kGetAnswers, nullptr, {}, kNilOnly};
const Command kPing{kPingArgs};

const std::string kSetBytes = "*4\r\n$3\r\nSET\r\n$1\r\nk\r\n$1\r\nv\r\n$2\r\nNX\r\n";
const std::string kGetBytes = "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n";
const std::string kPingBytes = "*1\r\n$4\r\nPING\r\n";
std::string echoBytes(char number) {
  return "*2\r\n$4\r\nECHO\r\n$1\r\n"s + number + "\r\n";
}

std::string takeWrite(RedisPipeline& pipeline) {
  std::string bytes;
  pipeline.takeWrite(bytes);
  return bytes;
}

/// A reply as a test expects it: "+OK", "-ERR", "nil", "\"text\"".
std::string describe(const registry::CallResult& result) {
  if (!result.answered) return "no answer";
  switch (result.reply.type) {
    case Reply::Type::kNil:
      return "nil";
    case Reply::Type::kStatus:
      return "+" + std::string(result.reply.text());
    case Reply::Type::kError:
      return "-" + std::string(result.reply.text());
    case Reply::Type::kString:
      return "\"" + std::string(result.reply.text()) + "\"";
    default:
      return "other";
  }
}

TEST(RedisPipeline, WritesTheCommandsGatheredAndAnEchoAfterAReplyThatWaitsForOne) {
  const struct {
    std::string name;
    std::vector<const Command*> commands;
    bool asking;
    std::string bytes;
  } cases[] = {
      {"a write", {&kSet}, false, kSetBytes},
      {"a lookup, whose nil waits for an echo", {&kGet}, false, kGetBytes + echoBytes('1')},
      {"one echo for the write of several",
       {&kGet, &kSet, &kGet},
       false,
       kGetBytes + kSetBytes + kGetBytes + echoBytes('1')},
      {"a redirected call", {&kPing}, true, "*1\r\n$6\r\nASKING\r\n" + kPingBytes},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisPipeline pipeline;
    std::vector<TestCall> calls(c.commands.size());
    for (std::size_t i = 0; i < c.commands.size(); ++i) {
      pipeline.add(*c.commands[i], calls[i], Clock::now(), c.asking);
    }
    EXPECT_TRUE(pipeline.hasOutgoing());
    EXPECT_EQ(takeWrite(pipeline), c.bytes);
    EXPECT_FALSE(pipeline.hasOutgoing());
    EXPECT_EQ(takeWrite(pipeline), "");
  }
}

TEST(RedisPipeline, GathersAWriteUntilItHasEnoughCommandsOrBytes) {
  // A SET with a value long enough that a few fill a write's bytes.
  const std::string longValue(RedisPipeline::kBytesPerWrite / 4, 'v');
  const std::string_view longSetArgs[] = {"SET", "k", longValue, "NX"};
  const Command longSet{longSetArgs, kSetAnswers};
  const struct {
    std::string name;
    const Command* command;
    std::size_t full;  // how many make a write
  } cases[] = {
      {"short commands, by their count", &kSet, RedisPipeline::kCommandsPerWrite},
      {"long commands, by their bytes", &longSet, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RedisPipeline pipeline;
    std::vector<TestCall> calls(c.full);
    for (TestCall& call : calls) {
      EXPECT_FALSE(pipeline.writeFull());
      pipeline.add(*c.command, call, Clock::now(), false);
    }
    EXPECT_TRUE(pipeline.writeFull());
    takeWrite(pipeline);
    EXPECT_FALSE(pipeline.writeFull());
  }
}

TEST(RedisPipeline, AnswersACallAsTheBytesAfterItSay) {
  const struct {
    std::string name;
    const Command* command;
    std::string bytes;  // what the server sends, in one read and then byte by byte
    int answers;        // how often the call is answered before any failure
    std::string reply;  // its reply, or "no answer"
    std::optional<CallError> fault;
    std::string cause;                     // the start of the fault's cause
    CallError failure = CallError::kNone;  // a call without answer: why
    /// The cause when the bytes come one at a time, when it is another.
    std::string causeByByte = {};
  } cases[] = {
      {"a write's acknowledgement", &kSet, "+OK\r\n", 1, "+OK", std::nullopt, ""},
      {"a write's nil", &kSet, "$-1\r\n", 1, "nil", std::nullopt, ""},
      {"an error reply, which answers any command", &kGet, "-OOM no room\r\n", 1, "-OOM no room",
       std::nullopt, ""},
      {"a lookup's value", &kGet, "$4\r\n{\"a\"\r\n", 1, "\"{\"a\"\"", std::nullopt, ""},
      {"a lookup's nil, held for its echo", &kGet, "$-1\r\n", 0, "nil", std::nullopt, ""},
      {"a lookup's nil, released by its echo", &kGet, "$-1\r\n$1\r\n1\r\n", 1, "nil", std::nullopt,
       ""},
      {"a held nil whose echo is an error", &kGet, "$-1\r\n-LOADING wait\r\n", 1, "-LOADING wait",
       std::nullopt, ""},
      {"an echo out of step", &kGet, "$-1\r\n$1\r\n7\r\n", 0, "nil", CallError::kBadReply,
       "replies out of step with their commands (an ECHO came back 7)", CallError::kBadReply},
      {"a reply of the wrong type", &kGet, ":1\r\n", 1, "no answer", CallError::kBadReply,
       "a reply of the wrong type (integer) for its command", CallError::kBadReply},
      {"bytes that are no reply", &kSet, "hello\r\n", 0, "no answer", CallError::kBadReply,
       "unreadable reply: ", CallError::kBadReply},
      {"a reply that no command asked for", &kSet, "+OK\r\n+OK\r\n", 1, "+OK", CallError::kBadReply,
       "a reply that no command asked for", CallError::kNone, "bytes that no command asked for"},
      {"bytes that no command asked for", &kSet, "+OK\r\n+O", 1, "+OK", CallError::kBadReply,
       "bytes that no command asked for"},
  };
  for (const auto& c : cases) {
    for (const bool byteByByte : {false, true}) {
      SCOPED_TRACE(c.name + (byteByByte ? ", byte by byte" : ", in one read"));
      RedisPipeline pipeline;
      TestCall call;
      pipeline.add(*c.command, call, Clock::now(), false);
      takeWrite(pipeline);
      RedisPipeline::Fed fed;
      if (byteByByte) {
        for (const char& byte : c.bytes) {
          fed = pipeline.feed(&byte, 1);
          if (fed.fault) break;
        }
      } else {
        fed = pipeline.feed(c.bytes.data(), c.bytes.size());
      }
      EXPECT_EQ(call.answers, c.answers);
      EXPECT_EQ(describe(call.result), c.reply);
      ASSERT_EQ(fed.fault.has_value(), c.fault.has_value());
      if (!fed.fault) continue;
      EXPECT_EQ(fed.fault->why, *c.fault);
      const std::string& cause = byteByByte && !c.causeByByte.empty() ? c.causeByByte : c.cause;
      EXPECT_TRUE(fed.fault->cause.starts_with(cause)) << fed.fault->cause;
      // The connection ends: a call still waiting is answered now.
      pipeline.fail(fed.fault->why);
      EXPECT_EQ(call.answers, 1);
      if (c.failure != CallError::kNone) {
        EXPECT_FALSE(call.result.answered);
        EXPECT_EQ(call.result.failure, c.failure);
      }
    }
  }
}

TEST(RedisPipeline, DropsTheLateReplyOfACallGivenUpAndAnswersTheOnesAfterIt) {
  RedisPipeline pipeline;
  TestCall late, next;
  const Clock::time_point since = Clock::now();
  pipeline.add(kSet, late, since, false);
  pipeline.add(kPing, next, since + std::chrono::milliseconds(5), false);
  takeWrite(pipeline);
  EXPECT_EQ(pipeline.oldestSince(), since);

  pipeline.giveUp(late);
  EXPECT_FALSE(late.result.answered);
  EXPECT_EQ(late.result.failure, CallError::kTimeout);
  // Its entry stays, for the reply still to come.
  EXPECT_EQ(pipeline.oldestSince(), since);

  const std::string replies = "+OK\r\n+PONG\r\n";
  const RedisPipeline::Fed fed = pipeline.feed(replies.data(), replies.size());
  EXPECT_FALSE(fed.fault);
  EXPECT_TRUE(fed.replied);
  EXPECT_EQ(late.answers, 0);
  EXPECT_EQ(late.result.failure, CallError::kTimeout);
  EXPECT_EQ(next.answers, 1);
  EXPECT_EQ(describe(next.result), "+PONG");
  EXPECT_EQ(pipeline.oldestSince(), std::nullopt);
}

TEST(RedisPipeline, ForgetsAHeldReplyWhoseCallerGaveUp) {
  RedisPipeline pipeline;
  TestCall given, kept;
  pipeline.add(kGet, given, Clock::now(), false);
  pipeline.add(kGet, kept, Clock::now(), false);
  EXPECT_EQ(takeWrite(pipeline), kGetBytes + kGetBytes + echoBytes('1'));
  const std::string nils = "$-1\r\n$-1\r\n";
  EXPECT_FALSE(pipeline.feed(nils.data(), nils.size()).fault);
  EXPECT_EQ(given.answers + kept.answers, 0);

  pipeline.giveUp(given);
  const std::string echo = "$1\r\n1\r\n";
  EXPECT_FALSE(pipeline.feed(echo.data(), echo.size()).fault);
  EXPECT_EQ(given.answers, 0);
  EXPECT_EQ(given.result.failure, CallError::kTimeout);
  EXPECT_EQ(kept.answers, 1);
  EXPECT_EQ(describe(kept.result), "nil");
}

TEST(RedisPipeline, AnswersEveryCallPendingOrHeldWhenTheConnectionFails) {
  RedisPipeline pipeline;
  TestCall held, pending, unsent;
  pipeline.add(kGet, held, Clock::now(), false);
  pipeline.add(kSet, pending, Clock::now(), false);
  takeWrite(pipeline);
  pipeline.add(kSet, unsent, Clock::now(), false);
  const std::string nil = "$-1\r\n";
  EXPECT_FALSE(pipeline.feed(nil.data(), nil.size()).fault);

  pipeline.fail(CallError::kConnection);
  for (const TestCall* call : {&held, &pending, &unsent}) {
    EXPECT_EQ(call->answers, 1);
    EXPECT_FALSE(call->result.answered);
    EXPECT_EQ(call->result.failure, CallError::kConnection);
  }
  EXPECT_FALSE(pipeline.hasOutgoing());
  EXPECT_EQ(pipeline.oldestSince(), std::nullopt);
  // Nothing is pending now: a reply the old connection sent would be a fault.
  EXPECT_TRUE(pipeline.feed("+OK\r\n", 5).fault);
}

TEST(RedisPipeline, GreetsEachNewConnectionBeforeTheCallsQueuedWhileItWasMade) {
  RedisPipeline pipeline;
  const std::string auth = "*2\r\n$4\r\nAUTH\r\n$6\r\nsecret\r\n";
  const std::string authUser = "*3\r\n$4\r\nAUTH\r\n$5\r\nalice\r\n$6\r\nsecret\r\n";
  const std::string select = "*2\r\n$6\r\nSELECT\r\n$1\r\n2\r\n";

  // Calls queued while connecting go after the greeting.
  TestCall first, second;
  pipeline.add(kSet, first, Clock::now(), false);
  pipeline.add(kGet, second, Clock::now(), false);
  pipeline.greet("", "secret"s, 2, Clock::now());
  EXPECT_EQ(takeWrite(pipeline), auth + select + kSetBytes + kGetBytes + echoBytes('1'));
  const std::string replies = "+OK\r\n+OK\r\n+OK\r\n$-1\r\n$1\r\n1\r\n";
  RedisPipeline::Fed fed = pipeline.feed(replies.data(), replies.size());
  EXPECT_FALSE(fed.fault);
  EXPECT_EQ(describe(first.result), "+OK");
  EXPECT_EQ(describe(second.result), "nil");
  EXPECT_EQ(first.answers + second.answers, 2);

  // Lost with a call pending: it fails, and the next connection is greeted again.
  TestCall lost;
  pipeline.add(kSet, lost, Clock::now(), false);
  takeWrite(pipeline);
  pipeline.fail(CallError::kConnection);
  EXPECT_EQ(lost.result.failure, CallError::kConnection);

  // A greeting refused: the calls behind it fail with kRefused.
  TestCall refused;
  pipeline.add(kGet, refused, Clock::now(), false);
  pipeline.greet("alice", "secret"s, 0, Clock::now());
  EXPECT_EQ(takeWrite(pipeline), authUser + kGetBytes + echoBytes('2'));
  const std::string wrongPass = "-WRONGPASS invalid username-password pair\r\n";
  fed = pipeline.feed(wrongPass.data(), wrongPass.size());
  ASSERT_TRUE(fed.fault);
  EXPECT_EQ(fed.fault->why, CallError::kRefused);
  EXPECT_EQ(fed.fault->cause, "greeting refused: WRONGPASS invalid username-password pair");
  pipeline.fail(fed.fault->why);
  EXPECT_EQ(refused.answers, 1);
  EXPECT_EQ(refused.result.failure, CallError::kRefused);

  // Without a password or a database there is nothing to greet with; a call
  // given up on the new connection is found by its place all the same.
  TestCall given, answered;
  pipeline.add(kSet, given, Clock::now(), false);
  pipeline.add(kSet, answered, Clock::now(), false);
  pipeline.greet("", std::nullopt, 0, Clock::now());
  EXPECT_EQ(takeWrite(pipeline), kSetBytes + kSetBytes);
  pipeline.giveUp(given);
  fed = pipeline.feed("+OK\r\n$-1\r\n", 10);
  EXPECT_FALSE(fed.fault);
  EXPECT_EQ(given.answers, 0);
  EXPECT_EQ(describe(answered.result), "nil");
}

}  // namespace
