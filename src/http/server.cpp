// The server: its event loops and their threads, the accept loops, the hand-over
// of connections between loops, and the tasks it restarts when they fail.
#include "http/server.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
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

#include "host/backoff.h"
#include "host/resources.h"
#include "http/accept_backoff.h"
#include "http/budget.h"
#include "http/clock.h"
#include "http/completion.h"
#include "http/connection.h"
#include "http/drain.h"
#include "http/event_loop.h"
#include "http/listener.h"
#include "http/log.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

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
  // The pause before it is started again: 5 ms, doubling up to 1 s.
  host::Backoff pause{std::chrono::milliseconds(kAcceptRetryFirstMs),
                      std::chrono::milliseconds(kAcceptRetryMaxMs)};

  /// It did its work: the failures in a row start over.
  void succeeded() {
    failures = 0;
    pause.reset();
  }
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

std::string formatPause(std::chrono::milliseconds pause) {
  const auto ms = pause.count();
  return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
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
        logLine("http: event loop: " + messageOf(std::current_exception()));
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
  std::optional<Drain> drain;               // made with the server; destroyed before the loops
  std::optional<asio::signal_set> hangups;  // on loop 0, with onHangup
  std::atomic<bool> failedHard{false};      // a failure whose text could not be kept
  AcceptBackoff acceptBackoff;
  std::mutex failureMutex;
  std::string failure;  // guarded by failureMutex

  void stopAll() {
    for (auto& loop : loops) loop->context.stop();
  }

  /// Runs onHangup on the first loop at each SIGHUP.
  void awaitHangup() {
    hangups->async_wait([this](boost::system::error_code ec, int) {
      if (ec) return;
      options.onHangup();
      awaitHangup();
    });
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
        const std::string what = messageOf(e);
        if (++task.failures > options.taskRetries) {
          fail("http: " + task.name + " keeps failing: " + what);
          return;
        }
        const std::chrono::milliseconds pause = task.pause.fail();
        logLine("http: " + task.name + " failed: " + what + "; retrying in " + formatPause(pause));
        task.retry.expires_after(pause);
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
      auto [ec] = co_await timer.async_wait(kErrorTupleAwaitable);
      if (ec) co_return;
      loop.connections.closeExpired(monotonicSeconds());
      task.succeeded();
    }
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
      loop.pickerState = loop.pickerState * 1664525u + 1013904223u;  // a linear congruential step
      const std::size_t i = (static_cast<std::size_t>(loop.pickerState >> 16) * (n - 1)) >> 16;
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
    if (options.tls) {
      asio::co_spawn(loop.context,
                     serveTlsConnection(std::move(socket), options.tls->current(), handler,
                                        loop.connections, options.timeouts),
                     logConnectionFailure);
      return;
    }
    asio::co_spawn(loop.context,
                   serveConnection(std::move(socket), handler, loop.connections, options.timeouts),
                   logConnectionFailure);
  }

  /// Accepts connections on `loop`'s descriptor of the listening socket and
  /// serves them on that loop, or on a loop that serves clearly fewer (see
  /// servingLoop()).
  asio::awaitable<void> acceptLoop(Loop& loop, Task& task) {
    tcp::acceptor& listener = loop.acceptor ? *loop.acceptor : *acceptor;
    asio::steady_timer pause(loop.context);
    for (;;) {
      const unsigned failuresSeen = acceptBackoff.failuresSeen();
      tcp::socket socket(loop.context);
      int fd = -1;
      error_code ec = acceptDescriptor(listener, fd);
      if (ec == asio::error::would_block) {
        // Nothing pending: wait until the listening socket is readable.
        std::tie(ec) = co_await listener.async_wait(tcp::acceptor::wait_read, kErrorTupleAwaitable);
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
        if (stopping || drain->begun()) co_return;
        if (isTransientAcceptError(ec)) {
          const AcceptBackoff::Pause p = acceptBackoff.failed(&loop);
          if (p.logged) {
            logLine("http: Accept error: accept tcp " + address + ": " + ec.message() +
                    "; retrying in " + formatPause(p.length));
          }
          pause.expires_after(p.length);
          co_await pause.async_wait(kErrorTupleAwaitable);
          continue;
        }
        fail("accept tcp " + address + ": " + ec.message());
        co_return;
      }
      acceptBackoff.accepted(failuresSeen);
      if (options.afterAccept) options.afterAccept();
      if (server == &loop) spawnConnection(loop, std::move(socket));
      task.succeeded();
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
      impl_->options.clientBytes != 0 ? impl_->options.clientBytes : host::defaultClientBytes();
  impl_->budget = std::make_unique<ByteBudget>(clientBytes);
  Impl& impl = *impl_;
  impl.drain.emplace(impl.loops, impl.options.onDrain, [&impl] {
    impl.stopping = true;
    impl.stopAll();
  });
  // Load the local time zone for the diagnostic lines now: loaded by the first
  // line instead, at a time when no file can be opened (out of descriptors),
  // it would stay UTC for the life of the process.
  tzset();
}

Server::~Server() {
  impl_->hangups.reset();
  impl_->drain.reset();
  impl_->acceptor.reset();
  impl_->tasks.clear();
  impl_->loops.clear();
}

bool Server::listen(std::string& error) {
  if (!impl_->options.port || !impl_->options.overload) {
    error = std::string("http: cannot listen without ") +
            (impl_->options.port ? "an overload reply" : "a port") + " in the server's options";
    return false;
  }
  const unsigned threads =
      impl_->options.threads != 0 ? impl_->options.threads : host::usableCores();
  try {
    while (impl_->loops.size() < threads) {
      impl_->loops.push_back(
          std::make_unique<Loop>(impl_->loops.size(), impl_->budget.get(), *impl_->options.overload,
                                 impl_->options.observer, &impl_->options.refusalHeaders));
    }
  } catch (const boost::system::system_error& e) {
    impl_->loops.clear();
    error = "http: cannot start " + std::to_string(threads) + " event loops: " + e.code().message();
    return false;
  }
  tcp::acceptor acceptor(impl_->loops[0]->context);
  if (!openListener(impl_->options.host, *impl_->options.port, acceptor, impl_->address, error)) {
    return false;
  }
  impl_->protocol = acceptor.local_endpoint().protocol();
  wakeOneLoopPerConnection(acceptor);
  for (std::size_t i = 1; i < impl_->loops.size(); ++i) {
    Loop& loop = *impl_->loops[i];
    loop.acceptor.emplace(loop.context);
    if (const error_code ec = duplicateListener(acceptor, impl_->protocol, *loop.acceptor)) {
      for (auto& l : impl_->loops) l->acceptor.reset();
      error = "listen tcp " + listenerName(impl_->options.host, *impl_->options.port) +
              ": dup: " + ec.message();
      return false;
    }
    wakeOneLoopPerConnection(*loop.acceptor);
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
      impl.drain->watchSignals(impl.options.drainSeconds, *impl.acceptor);
    }
    if (impl.options.onHangup) {
      impl.hangups.emplace(loops[0]->context, SIGHUP);
      impl.awaitHangup();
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
             [impl = impl_.get(), seconds] { impl->drain->begin(seconds, *impl->acceptor); });
}

std::size_t Server::clientBytesLimit() const {
  return impl_->budget->limit();
}

std::size_t Server::clientBytesInUse() const {
  return impl_->budget->used();
}

}  // namespace http
