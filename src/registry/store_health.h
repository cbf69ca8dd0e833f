// The network store's health checks, on a thread of their own, and the log
// lines for nodes that stop answering or answer again.
#pragma once

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "registry/remote_store.h"

namespace registry {

/// Asks a network store's nodes again and again whether they answer, on a
/// loop and thread of its own, one check a second. It says in the log when a
/// node stops answering (with the cause) and when it answers again (with how
/// long it was out), one line each way; a node that keeps going down and
/// coming back is summarised instead, in one line every ten seconds. It
/// tells whether the store answered its last check, for a readiness probe.
class StoreHealth {
 public:
  using Clock = std::chrono::steady_clock;

  /// How often the nodes are asked, and the window in which a node that went
  /// down more than twice counts as flapping.
  static constexpr std::chrono::seconds kInterval{1};
  static constexpr std::chrono::seconds kFlapWindow{10};

  /// Starts checking `store`, which must outlive this object. With
  /// `reachedAtStart` false (start-up's probe found no answer and said so),
  /// the store counts as down from now, and the first answer is told.
  StoreHealth(RemoteStore& store, StoreLog log, bool reachedAtStart);
  ~StoreHealth();
  StoreHealth(const StoreHealth&) = delete;
  StoreHealth& operator=(const StoreHealth&) = delete;

  /// True when every node answered the last check.
  bool ready() const { return ready_.load(std::memory_order_acquire); }

  /// What a node's checks have shown; used only by the checking thread.
  struct Node {
    bool down = false;
    bool answeredEver = false;
    Clock::time_point downSince{};
    std::string cause;
    std::vector<Clock::time_point> wentDown;  // within the flap window
    std::size_t unsaid = 0;                   // changes not told since the last line
    std::size_t unsaidDowns = 0;              // of which it went down
    std::optional<Clock::time_point> lastSummary;
  };
  /// Takes one check's result for `node`, at `now`; the line to write, if
  /// any. Apart from the thread, so that tests can drive it with a clock.
  static std::string observe(Node& node, const std::string& name, const std::string& cause,
                             Clock::time_point now, Clock::time_point started);

 private:
  boost::asio::awaitable<void> run();

  RemoteStore& store_;
  StoreLog log_;
  const Clock::time_point started_;
  bool reachedAtStart_;
  std::atomic<bool> ready_;
  std::map<std::string, Node> nodes_;  // by name; the checking thread's only
  boost::asio::io_context context_{1};
  std::thread thread_;
};

}  // namespace registry
