#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "registry/redis_reply.h"

namespace testing_support {

/// The bytes answering a command: the connection's number and the command's
/// on it (both from 0), and the command itself.
using FakeReply = std::function<std::string(std::size_t, std::size_t, const registry::Reply&)>;

/// What a FakeRedis sends.
struct FakeScript {
  FakeReply reply = [](std::size_t, std::size_t, const registry::Reply&) { return std::string(); };
  bool closeAfterReply = false;
  bool closeOnAccept = false;
  /// After the first reply, `floodBytes` again and again for as long as the
  /// peer reads.
  bool flood = false;
  std::string floodBytes = "x";
  /// Sent after the replies to the commands of each read, once they are
  /// all answered: to a client that waits for nothing more.
  std::string afterReplies = {};
};

/// The same bytes for every command.
FakeReply always(std::string bytes);
/// 200 random bytes for each command, the same for the same seed.
FakeReply randomBytes(unsigned seed);
/// Answers as Redis does the commands a store sends (SET key value NX [PX
/// ms], GET, ECHO, PING, AUTH, SELECT), keeping the values across
/// connections in `values`; a nil for any other command.
FakeReply redisLike(std::shared_ptr<std::map<std::string, std::string, std::less<>>> values =
                        std::make_shared<std::map<std::string, std::string, std::less<>>>());
/// `inner`'s answers, with one more reply on each connection before the
/// answer to its command number `after`: `extra`, or when that is empty the
/// answer to the command before.
FakeReply oneReplyTooMany(FakeReply inner, std::size_t after, std::string extra);

/// A stand-in for a Redis server on a free port of 127.0.0.1: it reads
/// commands as Redis would and answers them as its script says, on a thread
/// of its own, until it is destroyed.
class FakeRedis {
 public:
  explicit FakeRedis(FakeScript script);
  ~FakeRedis();
  FakeRedis(const FakeRedis&) = delete;
  FakeRedis& operator=(const FakeRedis&) = delete;

  unsigned short port() const { return port_; }
  /// Connections accepted so far.
  std::size_t accepted() const { return accepted_.load(); }

 private:
  struct Peer;
  void serve();
  void accept(std::vector<Peer>& peers);
  void step(Peer& peer, short events);

  FakeScript script_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace testing_support
