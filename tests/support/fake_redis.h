#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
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
  /// After the first reply, bytes without end for as long as the peer reads.
  bool flood = false;
};

/// The same bytes for every command.
FakeReply always(std::string bytes);
/// 200 random bytes for each command, the same for the same seed.
FakeReply randomBytes(unsigned seed);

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

 private:
  struct Peer;
  void serve();
  void accept(std::vector<Peer>& peers);
  void step(Peer& peer, short events);

  FakeScript script_;
  int listener_ = -1;
  unsigned short port_ = 0;
  std::size_t accepted_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

}  // namespace testing_support
