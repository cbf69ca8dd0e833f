#include "http/server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/resources.h"
#include "http/budget.h"
#include "http/clock.h"
#include "http/connection.h"
#include "http/listener.h"
#include "http/log.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

/// One event loop and the connections it serves.
struct Loop {
  Loop(std::size_t loopIndex, ByteBudget* budget, const OverloadReply& overload, Observer* observer,
       const RefusalHeaders* refusalHeaders)
      : connections(overload, budget, observer, refusalHeaders),
        index(loopIndex),
        choice(static_cast<std::uint32_t>(loopIndex * 2654435761u)) {
    connections.setTurnTimer(&turnTimer);
  }
  ConnectionHub connections;  // declared first: outlives the frames the context destroys
  // Connections that other loops accepted and handed to this one, on their
  // way into `connections`; before the context too, whose queued hand-overs
  // count down when it destroys them.
  std::atomic<std::size_t> arriving{0};
  // One thread runs the loop, and only that thread touches the loop's sockets
  // and timers (a store's per-loop connections included): the reactor needs
  // no locking around each operation.
  asio::io_context context{BOOST_ASIO_CONCURRENCY_HINT_UNSAFE_IO};
  // Made with the loop, so that the loop's descriptors (its epoll set, wake-up
  // and timer) exist from the start: made later, at the first connection or
  // timer, they could fail for want of descriptors with nobody to report it.
  asio::steady_timer sweepTimer{context};
  // Checks, while the server drains, whether the loop's connections are gone.
  asio::steady_timer drainTimer{context};
  // Never expires: the loop's connections that have just replied wait on it
  // until the rest of the loop's wake-up is served.
  asio::steady_timer turnTimer{context, asio::steady_timer::time_point::max()};
  // This loop's own descriptor of the listening socket (a duplicate), so that
  // every loop accepts for itself; empty for the loop that holds the original.
  std::optional<tcp::acceptor> acceptor;
  std::size_t index;  // in the server's loops
  // Chooses which other loops this one compares itself with; its own.
  std::uint32_t choice;

  /// About how many connections the loop serves, those on their way in
  /// included. From any thread.
  std::size_t load() const { return connections.size() + arriving.load(std::memory_order_relaxed); }
};

/// A loop that has just accepted a connection hands it to a loop that serves
/// fewer by more than this, counting the new one.
std::size_t handOverMargin(std::size_t served) {
  return kHandOverSlack + served / kHandOverShare;
}

/// A task the server runs on a loop for as long as it serves: started again
/// when it ends by an exception.
struct Task {
  Task(std::string taskName, asio::io_context& taskContext,
       std::function<asio::awaitable<void>()> makeTask)
      : name(std::move(taskName)),
        context(taskContext),
        retry(taskContext),
        make(std::move(makeTask)) {}
  std::string name;  // for diagnostics: "accept loop"
  asio::io_context& context;
  asio::steady_timer retry;
  std::function<asio::awaitable<void>()> make;
  unsigned failures = 0;  // in a row
};

/// Accept failures that pass: too many open files, no buffers, aborted handshakes.
bool isTransientAcceptError(const error_code& ec) {
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case ETIMEDOUT:
    case EPROTO:
    case EPERM:
      return ec.category() == boost::system::system_category();
    default:
      return false;
  }
}

/// The pause after the `failures`-th failure in a row: 5 ms, doubling up to 1 s.
int retryPauseMs(unsigned failures) {
  int ms = kAcceptRetryFirstMs;
  for (unsigned i = 1; i < failures && ms < kAcceptRetryMaxMs; ++i) ms *= 2;
  return std::min(ms, kAcceptRetryMaxMs);
}

std::string formatPause(int ms) {
  return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

std::string describe(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown exception";
  }
}

/// Options that Linux hands down from a listening socket to each socket it
/// accepts: set once here instead of on every connection.
error_code setAcceptedSocketOptions(tcp::acceptor& acceptor) {
  const int fd = acceptor.native_handle();
  const int on = 1;
  const int seconds = kTcpKeepAliveSeconds;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds) != 0 ||
      ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds) != 0) {
    return error_code(errno, boost::system::system_category());
  }
  // A connection is handed to a loop when its first bytes have arrived, not
  // when its handshake ends: the loop then reads the request at once instead
  // of trying, finding nothing and waiting, and is woken once instead of
  // twice. One that sends nothing is handed over after a second all the same.
  // Best effort: without it, connections are only served a little slower.
  const int deferSeconds = kDeferAcceptSeconds;
  ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferSeconds, sizeof deferSeconds);
  return {};
}

/// Runs a loop until it is stopped. An exception that escapes a handler is
/// logged and the loop goes on with the rest of its work.
void runLoop(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      try {
        logLine("http: event loop: " + describe(std::current_exception()));
      } catch (...) {
        // Not even the line can be made; the loop goes on all the same.
      }
    }
    if (context.stopped()) return;
  }
}

}  // namespace

struct Server::Impl {
  Handler handler;  // declared before the loops whose connections refer to it
  ServerOptions options;
  std::unique_ptr<ByteBudget> budget;  // before the loops: every connection charges it
  std::vector<std::unique_ptr<Loop>> loops;
  std::vector<std::unique_ptr<Task>> tasks;
  std::optional<tcp::acceptor> acceptor;
  tcp protocol = tcp::v6();  // of the listening socket
  std::string address;       // "[::]:25566", for diagnostics
  std::atomic<bool> stopping{false};
  std::atomic<bool> draining{false};
  unsigned drainSeconds = 0;                        // set before the loops are told to drain
  std::atomic<std::size_t> loopsToDrain{0};         // loops not yet told to drain
  std::atomic<std::size_t> loopsDraining{0};        // loops with connections left
  std::atomic<std::size_t> drainedCount{0};         // connections open when the drain began
  std::optional<asio::steady_timer> drainDeadline;  // on loop 0
  std::optional<asio::signal_set> signals;          // on loop 0
  std::atomic<bool> failedHard{false};              // a failure whose text could not be kept
  // After a failed accept, one loop backs off and logs as a lone accepting
  // loop would (5 ms, doubling to 1 s, starting over after an accept); the
  // others wait out the same pause without a line of their own.
  std::mutex acceptPauseMutex;
  int acceptPauseMs = 0;                    // guarded by acceptPauseMutex
  const Loop* backOffOwner = nullptr;       // guarded by acceptPauseMutex
  std::atomic<bool> backingOff{false};      // a pause is in force
  std::atomic<unsigned> acceptFailures{0};  // logged so far; changed under acceptPauseMutex
  std::mutex failureMutex;
  std::string failure;  // guarded by failureMutex

  void stopAll() {
    for (auto& loop : loops) loop->context.stop();
  }

  /// Ends serving with `why` as serve()'s answer, unless an earlier failure did.
  void fail(std::string_view why) noexcept {
    try {
      std::lock_guard lock(failureMutex);
      if (failure.empty()) failure = why;
    } catch (...) {
      failedHard = true;
    }
    stopAll();
  }

  /// Starts `task`; when it ends by an exception, logs that and starts it
  /// again after a pause, until it has failed too often in a row.
  void start(Task& task) {
    asio::co_spawn(task.context, task.make(), [this, &task](std::exception_ptr e) noexcept {
      if (!e || stopping) return;
      try {
        const std::string what = describe(e);
        if (++task.failures > options.taskRetries) {
          fail("http: " + task.name + " keeps failing: " + what);
          return;
        }
        const int pauseMs = retryPauseMs(task.failures);
        logLine("http: " + task.name + " failed: " + what + "; retrying in " +
                formatPause(pauseMs));
        task.retry.expires_after(std::chrono::milliseconds(pauseMs));
        task.retry.async_wait([this, &task](error_code ec) noexcept {
          if (ec || stopping) return;
          try {
            start(task);
          } catch (...) {
            cannotRestart(task);
          }
        });
      } catch (...) {
        cannotRestart(task);
      }
    });
  }

  /// Ends serving because `task` could not be started again (memory is short).
  void cannotRestart(const Task& task) noexcept {
    try {
      fail("http: " + task.name + " cannot be started again");
    } catch (...) {
      failedHard = true;
      stopAll();
    }
  }

  asio::awaitable<void> sweep(Loop& loop, Task& task) {
    asio::steady_timer& timer = loop.sweepTimer;
    for (;;) {
      timer.expires_after(std::chrono::seconds(1));
      auto [ec] = co_await timer.async_wait(kNoThrow);
      if (ec) co_return;
      loop.connections.closeExpired(monotonicSeconds());
      task.failures = 0;
    }
  }

  /// Starts the drain, on loop 0.
  void beginDrain(unsigned seconds) {
    if (draining.exchange(true)) return;
    if (options.onDrain) options.onDrain();
    error_code ignored;
    // Every loop holds a descriptor of the listening socket: shut down, the
    // socket stops listening for all of them at once, and new connections are
    // refused from now on. Each loop closes its own descriptor as it drains.
    ::shutdown(acceptor->native_handle(), SHUT_RD);
    acceptor->close(ignored);
    loopsToDrain = loops.size();
    loopsDraining = loops.size();
    for (auto& loop : loops) {
      asio::post(loop->context, [this, &l = *loop] { drainLoop(l); });
    }
    drainSeconds = seconds;
  }

  /// Gives the drain its deadline, on loop 0, once every loop has begun it
  /// and its line is written.
  void armDrainDeadline() {
    drainDeadline.emplace(loops[0]->context);
    drainDeadline->expires_after(std::chrono::seconds(drainSeconds));
    drainDeadline->async_wait([this](error_code ec) {
      if (ec) return;
      logLine("http: drain timed out; closing the connections left");
      for (auto& loop : loops) {
        asio::post(loop->context, [&l = *loop] { l.connections.closeAll(); });
      }
    });
  }

  /// Drains one loop, on its own thread; the last loop to empty stops serving.
  void drainLoop(Loop& loop) {
    if (loop.acceptor) {
      error_code ignored;
      loop.acceptor->close(ignored);
    }
    drainedCount += loop.load();
    loop.connections.drain();
    if (--loopsToDrain == 0) {
      const std::size_t n = drainedCount.load();
      logLine("http: draining " + std::to_string(n) + " open connection" + (n == 1 ? "" : "s"));
      asio::post(loops[0]->context, [this] { armDrainDeadline(); });
    }
    waitForEmpty(loop);
  }

  void waitForEmpty(Loop& loop) {
    // A connection that another loop accepted before it drained and handed
    // to this one is still served here.
    if (loop.load() == 0) {
      if (--loopsDraining == 0) {
        logLine("http: drained; stopping");
        stopping = true;
        stopAll();
      }
      return;
    }
    loop.drainTimer.expires_after(std::chrono::milliseconds(20));
    loop.drainTimer.async_wait([this, &loop](error_code ec) {
      if (!ec) waitForEmpty(loop);
    });
  }

  /// SIGTERM and SIGINT drain; a second one ends the process at once.
  void watchSignals() {
    signals->async_wait([this](error_code ec, int signal) {
      if (ec) return;
      if (draining) {
        std::signal(signal, SIG_DFL);
        std::raise(signal);
        return;
      }
      beginDrain(options.drainSeconds);
      watchSignals();
    });
  }

  struct AcceptPause {
    int ms;
    bool logged;  // by this loop
  };

  /// The pause of `loop` after a failed accept.
  AcceptPause acceptFailed(const Loop& loop) {
    std::lock_guard lock(acceptPauseMutex);
    if (backOffOwner != nullptr && backOffOwner != &loop) return {acceptPauseMs, false};
    backOffOwner = &loop;
    acceptFailures.fetch_add(1, std::memory_order_relaxed);
    acceptPauseMs =
        acceptPauseMs == 0 ? kAcceptRetryFirstMs : std::min(acceptPauseMs * 2, kAcceptRetryMaxMs);
    backingOff.store(true, std::memory_order_relaxed);
    return {acceptPauseMs, true};
  }

  /// After an accept that began when `failuresSeen` failures had been logged.
  /// An accept that a later failure overtook may have been made before it,
  /// and does not end the back-off.
  void accepted(unsigned failuresSeen) {
    if (!backingOff.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(acceptPauseMutex);
    if (acceptFailures.load(std::memory_order_relaxed) != failuresSeen) return;
    backOffOwner = nullptr;
    acceptPauseMs = 0;
    backingOff.store(false, std::memory_order_relaxed);
  }

  /// The loop to serve a connection that `loop` has just accepted: `loop`
  /// itself, unless the lighter of two other loops picked at random serves
  /// clearly fewer connections. Each loop accepts as soon as it is free, so
  /// the loops that are awake take a burst of connections (a proxy opening
  /// its pool, clients coming back after a restart) before a sleeping loop
  /// has woken; kept alive, those connections would leave that loop's core
  /// idle for as long as they last.
  Loop& servingLoop(Loop& loop) {
    const std::size_t n = loops.size();
    if (n == 1) return loop;
    const std::size_t served = loop.load() + 1;
    Loop* lighter = nullptr;
    std::size_t least = 0;
    for (int k = 0; k < 2; ++k) {
      loop.choice = loop.choice * 1664525u + 1013904223u;  // a linear congruential step
      const std::size_t i = (static_cast<std::size_t>(loop.choice >> 16) * (n - 1)) >> 16;
      Loop* other = loops[i < loop.index ? i : i + 1].get();  // any loop but this one
      const std::size_t load = other->load();
      if (lighter == nullptr || load < least) {
        lighter = other;
        least = load;
      }
    }
    return least + handOverMargin(served) < served ? *lighter : loop;
  }

  /// Serves the connection of `fd`, accepted by another loop, on `to`.
  void handOver(Loop& to, int fd) {
    to.arriving.fetch_add(1, std::memory_order_relaxed);
    // Counts for `to` until the handler below is done with it, and closes the
    // descriptor if the loop is stopped before it takes it.
    struct Arrival {
      Loop* loop;
      int fd;
      explicit Arrival(Loop& l, int d) : loop(&l), fd(d) {}
      Arrival(Arrival&& a) noexcept : loop(std::exchange(a.loop, nullptr)), fd(a.fd) {}
      Arrival& operator=(Arrival&&) = delete;
      ~Arrival() {
        if (loop == nullptr) return;
        loop->arriving.fetch_sub(1, std::memory_order_relaxed);
        if (fd >= 0) ::close(fd);
      }
    };
    try {
      asio::post(to.context, [this, arrival = Arrival(to, fd)]() mutable {
        Loop& l = *arrival.loop;
        tcp::socket socket(l.context);
        const error_code ec = adoptConnection(std::exchange(arrival.fd, -1), protocol, socket);
        if (ec) {
          logLine("http: cannot serve an accepted connection: " + ec.message());
          return;
        }
        spawnConnection(l, std::move(socket));
      });
    } catch (...) {
      // The handler could not be queued; the descriptor is closed with it.
    }
  }

  void spawnConnection(Loop& loop, tcp::socket socket) {
    asio::co_spawn(loop.context,
                   serveConnection(std::move(socket), handler, loop.connections, options.timeouts),
                   [](std::exception_ptr e) noexcept {
                     if (!e) return;
                     try {
                       logLine("http: connection task failed: " + describe(e));
                     } catch (...) {
                       // Nothing more can be said: the connection is closed already.
                     }
                   });
  }

  /// Accepts connections on `loop`'s descriptor of the listening socket and
  /// serves them on that loop, or on a loop that serves clearly fewer (see
  /// servingLoop()).
  asio::awaitable<void> acceptLoop(Loop& loop, Task& task) {
    tcp::acceptor& listener = loop.acceptor ? *loop.acceptor : *acceptor;
    asio::steady_timer pause(loop.context);
    for (;;) {
      const unsigned failuresSeen = acceptFailures.load(std::memory_order_relaxed);
      tcp::socket socket(loop.context);
      int fd = -1;
      error_code ec = acceptDescriptor(listener, fd);
      if (ec == asio::error::would_block) {
        // Nothing pending: wait until the listening socket is readable.
        std::tie(ec) = co_await listener.async_wait(tcp::acceptor::wait_read, kNoThrow);
        if (!ec) continue;
      }
      Loop* server = &loop;
      if (!ec) {
        server = &servingLoop(loop);
        if (server == &loop) {
          ec = adoptConnection(fd, protocol, socket);
        } else {
          handOver(*server, fd);  // the descriptor is the other loop's from here
        }
      }
      if (ec) {
        if (stopping || draining) co_return;
        if (isTransientAcceptError(ec)) {
          const AcceptPause p = acceptFailed(loop);
          if (p.logged) {
            logLine("http: Accept error: accept tcp " + address + ": " + ec.message() +
                    "; retrying in " + formatPause(p.ms));
          }
          pause.expires_after(std::chrono::milliseconds(p.ms));
          co_await pause.async_wait(kNoThrow);
          continue;
        }
        fail("accept tcp " + address + ": " + ec.message());
        co_return;
      }
      accepted(failuresSeen);
      if (options.afterAccept) options.afterAccept();
      if (server == &loop) spawnConnection(loop, std::move(socket));
      task.failures = 0;
      // One accept at a time: the loop serves what it has before it takes
      // the next connection, which another loop may take meanwhile. Taking a
      // burst of them at once leaves one loop behind with all of them while
      // the others sleep (the connection rate halved when this took eight).
      co_await asio::post(loop.context, asio::use_awaitable);
    }
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = std::move(options);
  const std::size_t clientBytes =
      impl_->options.clientBytes != 0 ? impl_->options.clientBytes : defaultClientBytes();
  impl_->budget = std::make_unique<ByteBudget>(clientBytes);
  // Load the local time zone for the diagnostic lines now: loaded by the first
  // line instead, at a time when no file can be opened (out of descriptors),
  // it would stay UTC for the life of the process.
  tzset();
}

Server::~Server() {
  impl_->signals.reset();
  impl_->drainDeadline.reset();
  impl_->acceptor.reset();
  impl_->tasks.clear();
  impl_->loops.clear();
}

bool Server::listen(std::string& error) {
  const unsigned threads = impl_->options.threads != 0 ? impl_->options.threads : usableCores();
  try {
    while (impl_->loops.size() < threads) {
      impl_->loops.push_back(
          std::make_unique<Loop>(impl_->loops.size(), impl_->budget.get(), impl_->options.overload,
                                 impl_->options.observer, &impl_->options.refusalHeaders));
    }
  } catch (const boost::system::system_error& e) {
    impl_->loops.clear();
    error = "http: cannot start " + std::to_string(threads) + " event loops: " + e.code().message();
    return false;
  }
  asio::io_context& context = impl_->loops[0]->context;
  const std::string portText = std::to_string(impl_->options.port);
  error_code ec;
  tcp::acceptor acceptor(context);
  std::string where = ":" + portText;  // as the error lines name the address
  if (!impl_->options.host.empty()) {
    const std::string& host = impl_->options.host;
    where = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + portText;
    tcp::resolver resolver(context);
    const auto results = resolver.resolve(host, portText, tcp::resolver::passive, ec);
    if (ec || results.empty()) {
      error = "listen tcp " + where + ": lookup " + host + ": " +
              (ec ? ec.message() : std::string("no address"));
      return false;
    }
    const tcp::endpoint endpoint = results.begin()->endpoint();
    acceptor.open(endpoint.protocol(), ec);
    // "::" means every address, IPv4 ones included, as without a host.
    if (!ec && endpoint.protocol() == tcp::v6()) {
      acceptor.set_option(asio::ip::v6_only(!endpoint.address().is_unspecified()), ec);
    }
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
  } else {
    acceptor.open(tcp::v6(), ec);
    if (!ec) {
      acceptor.set_option(asio::ip::v6_only(false), ec);
      acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      acceptor.bind(tcp::endpoint(tcp::v6(), impl_->options.port), ec);
    } else {
      // No IPv6 on this host: every IPv4 address instead.
      acceptor.open(tcp::v4(), ec);
      if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
      if (!ec) acceptor.bind(tcp::endpoint(tcp::v4(), impl_->options.port), ec);
    }
  }
  if (ec) {
    error = "listen tcp " + where + ": bind: " + ec.message();
    return false;
  }
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    error = "listen tcp " + where + ": listen: " + ec.message();
    return false;
  }
  {
    const tcp::endpoint local = acceptor.local_endpoint();
    const std::string address = local.address().to_string();
    impl_->address = (local.protocol() == tcp::v6() ? "[" + address + "]" : address) + ":" +
                     std::to_string(local.port());
  }
  if (const error_code optionError = setAcceptedSocketOptions(acceptor)) {
    error = "listen tcp " + where + ": setsockopt: " + optionError.message();
    return false;
  }
  // Accepts are tried before waiting, and must not block when another loop
  // took the connection; the flag is shared by every loop's descriptor.
  acceptor.non_blocking(true, ec);
  if (ec) {
    error = "listen tcp " + where + ": " + ec.message();
    return false;
  }
  impl_->protocol = acceptor.local_endpoint().protocol();
  wakeOneLoopPerConnection(acceptor);
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    Loop& loop = *impl_->loops[i];
    const int copy = ::fcntl(acceptor.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (copy < 0) {
      ec = error_code(errno, boost::system::system_category());
    } else {
      loop.acceptor.emplace(loop.context);
      loop.acceptor->assign(impl_->protocol, copy, ec);
      if (ec) ::close(copy);
      if (!ec) wakeOneLoopPerConnection(*loop.acceptor);
    }
    if (ec) {
      for (auto& l : impl_->loops) l->acceptor.reset();
      error = "listen tcp " + where + ": dup: " + ec.message();
      return false;
    }
  }
  impl_->acceptor.emplace(std::move(acceptor));
  return true;
}

std::vector<std::size_t> Server::connectionsPerLoop() const {
  std::vector<std::size_t> counts;
  for (const auto& loop : impl_->loops) counts.push_back(loop->load());
  return counts;
}

unsigned short Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

std::string Server::serve() {
  Impl& impl = *impl_;
  auto& loops = impl.loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
  try {
    impl.tasks.clear();
    for (auto& loop : loops) {
      guards.emplace_back(loop->context.get_executor());
      Loop& l = *loop;
      auto task = std::make_unique<Task>("timeout sweep", l.context, nullptr);
      task->make = [&impl, &l, &t = *task] { return impl.sweep(l, t); };
      impl.tasks.push_back(std::move(task));
    }
    for (auto& loop : loops) {
      Loop& l = *loop;
      auto task = std::make_unique<Task>("accept loop", l.context, nullptr);
      task->make = [&impl, &l, &t = *task] { return impl.acceptLoop(l, t); };
      impl.tasks.push_back(std::move(task));
    }
    for (auto& t : impl.tasks) impl.start(*t);
    if (impl.options.drainOnSignals) {
      impl.signals.emplace(loops[0]->context, SIGTERM, SIGINT);
      impl.watchSignals();
    }
    if (impl.options.onServing) asio::post(loops[0]->context, impl.options.onServing);
    threads.reserve(loops.size());
  } catch (const std::exception& e) {
    return std::string("http: cannot start serving: ") + e.what();
  }

  bool started = true;
  try {
    for (std::size_t i = 1; i < loops.size(); ++i) {
      threads.emplace_back([&context = loops[i]->context] { runLoop(context); });
    }
  } catch (const std::system_error& e) {
    // The loops already running stop, and are joined, before serve() returns.
    impl.fail("http: cannot start the thread of event loop " + std::to_string(threads.size() + 2) +
              " of " + std::to_string(loops.size()) + ": " + e.code().message());
    started = false;
  }
  if (started) runLoop(loops[0]->context);
  impl.stopAll();
  for (auto& t : threads) t.join();
  if (impl.failedHard) return "http: serving failed";
  std::lock_guard lock(impl.failureMutex);
  return impl.failure;
}

void Server::stop() {
  impl_->stopping = true;
  impl_->stopAll();
}

void Server::drain(unsigned seconds) {
  asio::post(impl_->loops[0]->context,
             [impl = impl_.get(), seconds] { impl->beginDrain(seconds); });
}

std::size_t Server::clientBytesLimit() const {
  return impl_->budget->limit();
}

std::size_t Server::clientBytesInUse() const {
  return impl_->budget->used();
}

std::size_t defaultClientBytes() {
  const std::optional<std::uint64_t> memory = host::usableMemoryBytes();
  if (!memory) return kFallbackClientBytes;
  const std::uint64_t share = *memory / kClientBytesShareOfMemory;
  return static_cast<std::size_t>(std::min<std::uint64_t>(share, SIZE_MAX));
}

unsigned usableCores() {
  return host::eventLoops(host::affinityCores());
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace http
