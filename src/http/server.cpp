#include "http/server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "http/clock.h"
#include "http/connection.h"
#include "http/log.h"

namespace http {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

/// One event loop and the connections it serves.
struct Loop {
  ConnectionList connections;  // declared first: outlives the frames the context destroys
  asio::io_context context{1};
  // Made with the loop, so that the loop's descriptors (its epoll set, wake-up
  // and timer) exist from the start: made later, at the first connection or
  // timer, they could fail for want of descriptors with nobody to report it.
  asio::steady_timer sweepTimer{context};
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

std::string formatPause(int ms) {
  return ms >= 1000 ? std::to_string(ms / 1000) + "s" : std::to_string(ms) + "ms";
}

void enableTcpKeepAlive(tcp::socket& socket) {
  const int fd = socket.native_handle();
  const int on = 1;
  const int seconds = kTcpKeepAliveSeconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

asio::awaitable<void> sweep(Loop& loop) {
  asio::steady_timer& timer = loop.sweepTimer;
  for (;;) {
    timer.expires_after(std::chrono::seconds(1));
    auto [ec] = co_await timer.async_wait(kNoThrow);
    if (ec) co_return;
    loop.connections.closeExpired(monotonicSeconds());
  }
}

}  // namespace

struct Server::Impl {
  Handler handler;  // declared before the loops whose connections refer to it
  ServerOptions options;
  std::vector<std::unique_ptr<Loop>> loops;
  std::optional<tcp::acceptor> acceptor;
  std::string address;  // "[::]:25566", for diagnostics
  std::atomic<bool> stopping{false};
  std::mutex failureMutex;
  std::string failure;  // guarded by failureMutex

  void stopAll() {
    for (auto& loop : loops) loop->context.stop();
  }

  asio::awaitable<void> acceptLoop() {
    int pauseMs = 0;
    std::size_t next = 0;
    asio::steady_timer pause(loops[0]->context);
    for (;;) {
      Loop& target = *loops[next];
      auto [ec, accepted] = co_await acceptor->async_accept(target.context, kNoThrow);
      if (ec) {
        if (stopping) co_return;
        if (isTransientAcceptError(ec)) {
          pauseMs = pauseMs == 0 ? kAcceptRetryFirstMs : std::min(pauseMs * 2, kAcceptRetryMaxMs);
          logLine("http: Accept error: accept tcp " + address + ": " + ec.message() +
                  "; retrying in " + formatPause(pauseMs));
          pause.expires_after(std::chrono::milliseconds(pauseMs));
          co_await pause.async_wait(kNoThrow);
          continue;
        }
        {
          std::lock_guard lock(failureMutex);
          failure = "accept tcp " + address + ": " + ec.message();
        }
        stopAll();
        co_return;
      }
      pauseMs = 0;
      next = (next + 1) % loops.size();
      tcp::socket socket(std::move(accepted));
      enableTcpKeepAlive(socket);
      asio::co_spawn(
          target.context,
          serveConnection(std::move(socket), handler, target.connections, options.timeouts),
          asio::detached);
    }
  }
};

Server::Server(Handler handler, ServerOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  // Load the local time zone for the diagnostic lines now: loaded by the first
  // line instead, at a time when no file can be opened (out of descriptors),
  // it would stay UTC for the life of the process.
  tzset();
}

Server::~Server() {
  impl_->acceptor.reset();
  impl_->loops.clear();
}

bool Server::listen(std::string& error) {
  const unsigned threads = impl_->options.threads != 0 ? impl_->options.threads : usableCores();
  try {
    while (impl_->loops.size() < threads) impl_->loops.push_back(std::make_unique<Loop>());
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
  impl_->acceptor.emplace(std::move(acceptor));
  return true;
}

unsigned short Server::port() const {
  return impl_->acceptor ? impl_->acceptor->local_endpoint().port() : 0;
}

std::string Server::serve() {
  auto& loops = impl_->loops;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  for (auto& loop : loops) {
    guards.emplace_back(loop->context.get_executor());
    asio::co_spawn(loop->context, sweep(*loop), asio::detached);
  }
  asio::co_spawn(loops[0]->context, impl_->acceptLoop(), asio::detached);
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < loops.size(); ++i) {
    threads.emplace_back([&context = loops[i]->context] { context.run(); });
  }
  loops[0]->context.run();
  impl_->stopAll();
  for (auto& t : threads) t.join();
  std::lock_guard lock(impl_->failureMutex);
  return impl_->failure;
}

void Server::stop() {
  impl_->stopping = true;
  impl_->stopAll();
}

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n == 0 ? 1 : n;
}

void raiseOpenFileLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace http
