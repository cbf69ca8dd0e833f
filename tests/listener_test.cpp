// The accept path of the event loops: one pending connection accepted at a
// time, straight into a ready socket, and the listening socket registered so
// that one waiting loop wakes per connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/listener.h"

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using boost::system::error_code;

constexpr std::uint32_t kExclusive = 1U << 28;  // EPOLLEXCLUSIVE

struct Entry {
  int fd;
  std::uint32_t events;
};

/// The entries of every epoll set of this process for the socket with `inode`.
std::vector<Entry> epollEntries(ino_t inode) {
  std::vector<Entry> entries;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(fd.path());
    std::string line;
    while (std::getline(info, line)) {
      int target = -1;
      unsigned events = 0;
      unsigned long entryInode = 0;
      if (std::sscanf(line.c_str(), "tfd: %d events: %x data: %*x pos:%*d ino:%lx", &target,
                      &events, &entryInode) == 3 &&
          entryInode == inode) {
        entries.push_back({target, events});
      }
    }
  }
  return entries;
}

ino_t inodeOf(int fd) {
  struct stat status {};
  EXPECT_EQ(::fstat(fd, &status), 0);
  return status.st_ino;
}

tcp::acceptor listening(asio::io_context& context) {
  tcp::acceptor acceptor(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  acceptor.non_blocking(true);
  return acceptor;
}

/// Runs `context` until `done` or a generous time has passed.
template <typename Done>
void runUntil(asio::io_context& context, Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < end) {
    context.run_for(std::chrono::milliseconds(10));
  }
}

TEST(AcceptConnection, TakesOnePendingConnectionIntoAReadySocket) {
  asio::io_context context;
  tcp::acceptor acceptor = listening(context);
  tcp::socket socket(context);
  EXPECT_EQ(http::acceptConnection(acceptor, tcp::v4(), socket), asio::error::would_block);
  EXPECT_FALSE(socket.is_open());

  tcp::socket client(context);
  client.connect(acceptor.local_endpoint());
  ASSERT_FALSE(http::acceptConnection(acceptor, tcp::v4(), socket));
  ASSERT_TRUE(socket.is_open());
  const int fd = socket.native_handle();
  EXPECT_TRUE(::fcntl(fd, F_GETFL) & O_NONBLOCK);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  EXPECT_EQ(http::acceptConnection(acceptor, tcp::v4(), socket), asio::error::would_block)
      << "one connection, one accept";

  // The socket works with the loop: a read that has to wait, then a write.
  std::string got(5, '\0');
  bool read = false;
  asio::async_read(socket, asio::buffer(got), [&](error_code ec, std::size_t) {
    EXPECT_FALSE(ec) << ec.message();
    read = true;
  });
  context.poll();
  EXPECT_FALSE(read);
  asio::write(client, asio::buffer(std::string("hello")));
  runUntil(context, [&] { return read; });
  EXPECT_EQ(got, "hello");
  asio::write(socket, asio::buffer(std::string("world")));
  std::string back(5, '\0');
  asio::read(client, asio::buffer(back));
  EXPECT_EQ(back, "world");

  // Closed, the socket leaves the loop's epoll set with its descriptor.
  const ino_t inode = inodeOf(fd);
  EXPECT_EQ(epollEntries(inode).size(), 1U);
  socket.close();
  EXPECT_TRUE(epollEntries(inode).empty());
}

TEST(WakeOneLoopPerConnection, EveryLoopStillAcceptsAndAShutdownWakesThemAll) {
  // Three loops, each with its own descriptor of one listening socket.
  constexpr int kLoops = 3;
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<std::unique_ptr<tcp::acceptor>> listeners;
  for (int i = 0; i < kLoops; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  listeners.push_back(std::make_unique<tcp::acceptor>(listening(*contexts[0])));
  for (int i = 1; i < kLoops; ++i) {
    listeners.push_back(std::make_unique<tcp::acceptor>(
        *contexts[i], tcp::v4(), ::fcntl(listeners[0]->native_handle(), F_DUPFD_CLOEXEC, 0)));
  }
  for (auto& listener : listeners) EXPECT_TRUE(http::wakeOneLoopPerConnection(*listener));
  const std::vector<Entry> entries = epollEntries(inodeOf(listeners[0]->native_handle()));
  ASSERT_EQ(entries.size(), std::size_t{kLoops});
  for (const Entry& entry : entries) EXPECT_TRUE(entry.events & kExclusive) << entry.fd;

  // Each loop waits and accepts, as the server's loops do; every connection
  // is accepted exactly once, by one loop or another.
  std::atomic<int> accepted{0};
  std::atomic<bool> shutDown{false};
  std::atomic<int> woken{0};
  std::vector<std::thread> threads;
  std::vector<std::vector<tcp::socket>> served(kLoops);
  for (int i = 0; i < kLoops; ++i) {
    threads.emplace_back([&, i] {
      asio::io_context& context = *contexts[i];
      tcp::acceptor& listener = *listeners[i];
      std::function<void()> wait = [&] {
        listener.async_wait(tcp::acceptor::wait_read, [&](error_code ec) {
          if (ec || shutDown) {
            ++woken;
            return;
          }
          for (;;) {
            tcp::socket socket(context);
            const error_code accept = http::acceptConnection(listener, tcp::v4(), socket);
            if (accept) break;
            served[static_cast<std::size_t>(i)].push_back(std::move(socket));
            ++accepted;
          }
          wait();
        });
      };
      wait();
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (woken.load() < kLoops && std::chrono::steady_clock::now() < end) {
        if (context.stopped()) context.restart();
        context.run_for(std::chrono::milliseconds(10));
      }
    });
  }
  constexpr int kClients = 200;
  asio::io_context clientContext;
  std::vector<tcp::socket> clients;
  const tcp::endpoint where = listeners[0]->local_endpoint();
  for (int n = 0; n < kClients; ++n) {
    clients.emplace_back(clientContext).connect(where);
    // One at a time, so that each connection needs a wake-up of its own.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (accepted.load() <= n && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    ASSERT_EQ(accepted.load(), n + 1) << "connection " << n << " was not accepted";
  }

  // What the drain does: the listening socket shut down wakes every loop.
  shutDown = true;
  ::shutdown(listeners[0]->native_handle(), SHUT_RD);
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(woken.load(), kLoops);
  EXPECT_EQ(accepted.load(), kClients);
}

}  // namespace
