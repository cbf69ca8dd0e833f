// The pieces of the Redis stores that need no server: key slots, the reply
// reader and the cluster's own replies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "registry/cluster_replies.h"
#include "registry/hash_slot.h"
#include "registry/redis_reply.h"

namespace {

using namespace std::string_literals;
using registry::Reply;
using registry::ReplyReader;
using Type = registry::Reply::Type;

TEST(HashSlot, IsCrc16OfTheKeyOrItsHashTag) {
  EXPECT_EQ(registry::crc16("123456789"), 0x31C3);  // the XMODEM check value
  EXPECT_EQ(registry::crc16(""), 0);
  auto whole = [](std::string_view key) { return unsigned{registry::crc16(key)} % 16384u; };
  const struct {
    std::string key;
    unsigned slot;
  } cases[] = {
      {"{user1000}.following", registry::hashSlot("user1000")},
      {"{user1000}.followers", registry::hashSlot("user1000")},
      {"foo{bar}{zap}", registry::hashSlot("bar")},
      {"foo{{bar}}zap", registry::hashSlot("{bar")},
      {"}{a}", registry::hashSlot("a")},
      {"foo{}{bar}", whole("foo{}{bar}")},
      {"{}", whole("{}")},
      {"{a", whole("{a")},
      {"a}b{", whole("a}b{")},
      {"tavlora:game:hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq",
       whole("tavlora:game:hQdVbKzXoWmpLxTaeRgYiNfUcJsBvEkq")},
  };
  for (const auto& c : cases) EXPECT_EQ(registry::hashSlot(c.key), c.slot) << c.key;
}

/// A reply written as a test expects it: type, and text or integer or elements.
std::string describe(const Reply& reply) {
  switch (reply.type) {
    case Type::kNil:
      return "nil";
    case Type::kString:
      return "\"" + std::string(reply.text()) + "\"";
    case Type::kStatus:
      return "+" + std::string(reply.text());
    case Type::kError:
      return "-" + std::string(reply.text());
    case Type::kInteger:
      return std::to_string(reply.integer);
    case Type::kArray: {
      std::string text = "[";
      for (std::size_t i = 0; i < reply.elements.size(); ++i) {
        text += (i > 0 ? "," : "") + describe(reply.elements[i]);
      }
      return text + "]";
    }
  }
  return "?";
}

/// Feeds `bytes` one at a time, taking every reply as it completes; "!" for a
/// failure, which ends the reading.
std::vector<std::string> readByteByByte(std::string_view bytes) {
  ReplyReader reader;
  std::vector<std::string> replies;
  for (char c : bytes) {
    if (!reader.feed(&c, 1)) return replies.push_back("!"), replies;
    Reply reply;
    ReplyReader::Result result;
    while ((result = reader.next(reply)) == ReplyReader::Result::kReply) {
      replies.push_back(describe(reply));
    }
    if (result == ReplyReader::Result::kError) return replies.push_back("!"), replies;
  }
  return replies;
}

TEST(ReplyReader, ReadsEveryReplyKindAcrossAnySplit) {
  const struct {
    std::string bytes;
    std::vector<std::string> replies;
  } cases[] = {
      {"+OK\r\n", {"+OK"}},
      {"-OOM command not allowed\r\n", {"-OOM command not allowed"}},
      {":42\r\n:-7\r\n", {"42", "-7"}},
      {"$5\r\nhello\r\n", {"\"hello\""}},
      {"$0\r\n\r\n", {"\"\""}},
      {"$6\r\na\r\n\0b\n\r\n"s, {"\"a\r\n\0b\n\""s}},
      {"$-1\r\n*-1\r\n", {"nil", "nil"}},
      {"*0\r\n", {"[]"}},
      {"*3\r\n$1\r\na\r\n*2\r\n:1\r\n$-1\r\n+x\r\n", {"[\"a\",[1,nil],+x]"}},
      {"+OK\r\n$3\r\nab", {"+OK"}},  // the second is not whole yet
      // What no server of a store sends: a failure, and nothing read past it.
      {"hello\r\n", {"!"}},
      {"+OK\r\n?\r\n+OK\r\n", {"+OK", "!"}},
      {"*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n*1\r\n:1\r\n", {"!"}},
      {"*2147483647\r\n", {"!"}},
      {"*4294967296\r\n", {"!"}},
      {"*1048577\r\n", {"!"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(readByteByByte(c.bytes), c.replies) << c.bytes;
  }
}

TEST(ReplyReader, RefusesAReplyTooLargeToWaitForAndStartsAfreshWhenReset) {
  ReplyReader reader;
  const std::string announce = "$" + std::to_string(ReplyReader::kMaxPendingBytes * 2) + "\r\n";
  ASSERT_TRUE(reader.feed(announce.data(), announce.size()));
  const std::string chunk(1 << 20, 'x');
  bool refused = false;
  for (std::size_t fed = 0; fed <= ReplyReader::kMaxPendingBytes && !refused; fed += chunk.size()) {
    Reply reply;
    ASSERT_EQ(reader.next(reply), ReplyReader::Result::kNeedMore);
    refused = !reader.feed(chunk.data(), chunk.size());
  }
  EXPECT_TRUE(refused);
  Reply reply;
  EXPECT_EQ(reader.next(reply), ReplyReader::Result::kError);
  EXPECT_FALSE(reader.error().empty());

  reader.reset();
  ASSERT_TRUE(reader.feed("+OK\r\n", 5));
  ASSERT_EQ(reader.next(reply), ReplyReader::Result::kReply);
  EXPECT_EQ(describe(reply), "+OK");
}

TEST(ReplyReader, KeepsABulkStringPastTheReaderAndItsNextReplies) {
  Reply kept;
  {
    ReplyReader reader;
    const std::string bytes = "$11\r\n{\"a\":\"b\"}  \r\n$3\r\nxyz\r\n";
    ASSERT_TRUE(reader.feed(bytes.data(), bytes.size()));
    ASSERT_EQ(reader.next(kept), ReplyReader::Result::kReply);
    Reply next;
    ASSERT_EQ(reader.next(next), ReplyReader::Result::kReply);
    EXPECT_EQ(next.text(), "xyz");
  }
  std::shared_ptr<const void> owner = kept.bytes;
  const std::string_view view = kept.text();
  kept = Reply();
  EXPECT_EQ(view, "{\"a\":\"b\"}  ");
}

TEST(ReplyReader, MakesRoomAsElementsArriveAndRefusesAReplyPastItsBudget) {
  ReplyReader reader;
  EXPECT_TRUE(reader.idle());
  // A million elements announced, seven deep, take no room before they come.
  std::string bytes;
  for (int i = 0; i < 7; ++i) bytes += "*1048576\r\n";
  ASSERT_TRUE(reader.feed(bytes.data(), bytes.size()));
  Reply reply;
  EXPECT_EQ(reader.next(reply), ReplyReader::Result::kNeedMore);
  EXPECT_FALSE(reader.idle());
  // Elements that do come count against the budget until it is spent.
  const std::string chunk = [] {
    std::string text;
    for (int i = 0; i < 4096; ++i) text += ":1\r\n";
    return text;
  }();
  const std::size_t most = ReplyReader::kMaxReplyBytes / sizeof(Reply) / 4096 + 2;
  ReplyReader::Result result = ReplyReader::Result::kNeedMore;
  std::size_t chunks = 0;
  for (; chunks < most && result == ReplyReader::Result::kNeedMore; ++chunks) {
    if (!reader.feed(chunk.data(), chunk.size())) break;
    result = reader.next(reply);
  }
  EXPECT_EQ(result, ReplyReader::Result::kError);
  EXPECT_LT(chunks, most);
  EXPECT_NE(reader.error().find("larger than"), std::string::npos) << reader.error();

  // Between whole replies the reader holds nothing; a byte more is a reply begun.
  reader.reset();
  ASSERT_TRUE(reader.feed("+OK\r\n", 5));
  ASSERT_EQ(reader.next(reply), ReplyReader::Result::kReply);
  EXPECT_EQ(reader.next(reply), ReplyReader::Result::kNeedMore);
  EXPECT_TRUE(reader.idle());
  ASSERT_TRUE(reader.feed("*", 1));
  EXPECT_EQ(reader.next(reply), ReplyReader::Result::kNeedMore);
  EXPECT_FALSE(reader.idle());
}

Reply parse(std::string_view bytes) {
  ReplyReader reader;
  Reply reply;
  EXPECT_TRUE(reader.feed(bytes.data(), bytes.size()));
  EXPECT_EQ(reader.next(reply), ReplyReader::Result::kReply) << bytes;
  return reply;
}

/// CLUSTER SLOTS entries: first slot, last slot, then nodes of host and port.
std::string slotsReply(const std::vector<std::string>& entries) {
  std::string text = "*" + std::to_string(entries.size()) + "\r\n";
  for (const std::string& entry : entries) text += entry;
  return text;
}

std::string node(std::string_view host, int port) {
  return "*3\r\n$" + std::to_string(host.size()) + "\r\n" + std::string(host) +
         "\r\n:" + std::to_string(port) + "\r\n$4\r\nabcd\r\n";
}

/// A node whose endpoint is nil, as with cluster-preferred-endpoint-type
/// unknown-endpoint, with its IP address in the networking metadata.
std::string nilNode(int port) {
  return "*4\r\n$-1\r\n:" + std::to_string(port) +
         "\r\n$4\r\nabcd\r\n*2\r\n$2\r\nip\r\n$8\r\n10.0.0.9\r\n";
}

/// A node whose endpoint is `host`, with `ip` in its networking metadata.
std::string nodeWithIp(std::string_view host, int port, std::string_view ip) {
  return "*4\r\n$" + std::to_string(host.size()) + "\r\n" + std::string(host) +
         "\r\n:" + std::to_string(port) +
         "\r\n$4\r\nabcd\r\n*4\r\n$8\r\nhostname\r\n$0\r\n\r\n$2\r\nip\r\n$" +
         std::to_string(ip.size()) + "\r\n" + std::string(ip) + "\r\n";
}

std::string range(int first, int last, const std::vector<std::string>& nodes) {
  std::string text = "*" + std::to_string(2 + nodes.size()) + "\r\n:" + std::to_string(first) +
                     "\r\n:" + std::to_string(last) + "\r\n";
  for (const std::string& n : nodes) text += n;
  return text;
}

TEST(ClusterReplies, ReadsEachRangesPrimaryFromClusterSlots) {
  using registry::SlotRange;
  using Ranges = std::vector<SlotRange>;
  const struct {
    std::string bytes;
    std::optional<Ranges> expected;
  } cases[] = {
      {slotsReply({range(0, 5460, {node("10.0.0.1", 7000), node("10.0.0.4", 7003)}),
                   range(5461, 10922, {node("10.0.0.2", 7001)}),
                   range(10923, 16383, {node("", 7002), node("10.0.0.6", 7005)})}),
       Ranges{{0, 5460, {"10.0.0.1", 7000}},
              {5461, 10922, {"10.0.0.2", 7001}},
              {10923, 16383, {"asked.example", 7002}}}},
      // Endpoints Redis sends in place of an address: nil or "" for the
      // address the reply came from, "?" for the node's IP address beside it,
      // or, without one, a node nobody can reach, whose slots are left out.
      {slotsReply({range(0, 99, {nilNode(7000), nilNode(7003)}),
                   range(100, 199, {node("", 7001), "$-1\r\n"}),
                   range(200, 299, {nodeWithIp("?", 7002, "10.0.0.3")}),
                   range(300, 399, {node("?", 7004)}),
                   range(400, 16383, {node("redis-1.example", 7005), ":12\r\n"})}),
       Ranges{{0, 99, {"asked.example", 7000}},
              {100, 199, {"asked.example", 7001}},
              {200, 299, {"10.0.0.3", 7002}},
              {400, 16383, {"redis-1.example", 7005}}}},
      {slotsReply({range(0, 0, {node("?", 7000)}), range(1, 16383, {node("h", 1)})}),
       Ranges{{1, 16383, {"h", 1}}}},
      {slotsReply({range(0, 16383, {nodeWithIp("::1", 7000, "10.0.0.3")})}),
       Ranges{{0, 16383, {"::1", 7000}}}},
      {slotsReply({}), Ranges{}},
      {"-ERR This instance has cluster support disabled\r\n", std::nullopt},
      {slotsReply({range(0, 16384, {node("h", 1)})}), std::nullopt},
      {slotsReply({range(5, 4, {node("h", 1)})}), std::nullopt},
      {slotsReply({range(-1, 4, {node("h", 1)})}), std::nullopt},
      {slotsReply({range(0, 4, {node("h", 0)})}), std::nullopt},
      {slotsReply({range(0, 4, {node("h", 65536)})}), std::nullopt},
      {slotsReply({range(0, 4, {})}), std::nullopt},
      {slotsReply({"*3\r\n:0\r\n:4\r\n:7\r\n"}), std::nullopt},
      {slotsReply({"*3\r\n$1\r\n0\r\n:4\r\n" + node("h", 1)}), std::nullopt},
      {slotsReply({":1\r\n"}), std::nullopt},
      // The primary's endpoint and port, not well-formed.
      {slotsReply({range(0, 4, {"*2\r\n:7\r\n:7000\r\n"})}), std::nullopt},
      {slotsReply({range(0, 4, {"*2\r\n+h\r\n:7000\r\n"})}), std::nullopt},
      {slotsReply({range(0, 4, {"*2\r\n$1\r\nh\r\n$4\r\n7000\r\n"})}), std::nullopt},
      {slotsReply({range(0, 4, {"*2\r\n$1\r\nh\r\n$-1\r\n"})}), std::nullopt},
      {slotsReply({range(0, 4, {"*1\r\n$-1\r\n"})}), std::nullopt},
      {slotsReply({range(0, 4, {"*2\r\n$-1\r\n:-1\r\n"})}), std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry::parseClusterSlots(parse(c.bytes), "asked.example"), c.expected) << c.bytes;
  }
}

TEST(ClusterReplies, ReadsMovedAndAskRedirects) {
  using registry::Redirect;
  using Address = registry::NodeAddress;
  const struct {
    std::string error;
    std::optional<Redirect> expected;
  } cases[] = {
      {"MOVED 3999 127.0.0.1:6381", Redirect{true, 3999, Address{"127.0.0.1", 6381}}},
      {"ASK 3999 127.0.0.1:6381", Redirect{false, 3999, Address{"127.0.0.1", 6381}}},
      {"MOVED 0 redis-2.example:7000", Redirect{true, 0, Address{"redis-2.example", 7000}}},
      {"ASK 7 [::1]:7000", Redirect{false, 7, Address{"::1", 7000}}},
      {"MOVED 7 ::1:7000", Redirect{true, 7, Address{"::1", 7000}}},
      // The endpoints CLUSTER SLOTS gives as "" and "?" (there is no nil
      // here): the node that redirected, and a node nobody can reach.
      {"MOVED 16383 :6380", Redirect{true, 16383, Address{"asked.example", 6380}}},
      {"ASK 15495 :7002", Redirect{false, 15495, Address{"asked.example", 7002}}},
      {"MOVED 12182 ?:17103", Redirect{true, 12182, std::nullopt}},
      {"ASK 1 ?:7000", Redirect{false, 1, std::nullopt}},
      {"MOVED 1 :0", std::nullopt},
      {"MOVED 1 ?:x", std::nullopt},
      {"MOVED 1 a b:7000", std::nullopt},
      {"MOVED", std::nullopt},
      {"MOVED 3999", std::nullopt},
      {"MOVED x h:1", std::nullopt},
      {"MOVED  h:1", std::nullopt},
      {"MOVED 16384 h:1", std::nullopt},
      {"MOVED 1 h", std::nullopt},
      {"MOVED 1 h:0", std::nullopt},
      {"MOVED 1 h:70000", std::nullopt},
      {"MOVED 1 h:1x", std::nullopt},
      {"ERR MOVED 1 h:1", std::nullopt},
      {"CLUSTERDOWN The cluster is down", std::nullopt},
      {"OOM command not allowed when used memory > 'maxmemory'.", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(registry::parseRedirect(c.error, "asked.example"), c.expected) << c.error;
  }
}

}  // namespace
