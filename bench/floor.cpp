// The floor: the least work an HTTP/1.1 server can do per request on this
// kernel, as a yardstick for the service. One thread per core it may run on,
// each with its own epoll set; one listening socket that every thread waits on
// (EPOLLEXCLUSIVE, so a new connection wakes one thread, which accepts it and
// serves it to its end). Every complete request (a head ending in CRLF CRLF,
// then Content-Length bytes of body) gets the same fixed reply, whatever it
// asks; a request that asks for the connection to close gets a fixed reply
// with "Connection: close", and the connection is closed once it is sent.
//
//   floor [--host A.B.C.D] [--port N] [--threads N] [--size BYTES]
//         [--close-size BYTES] [--defer-accept]
//
// --size and --close-size are the whole reply's bytes, head included; give the
// sizes of the service's replies so both servers send the same bytes.
// --defer-accept sets TCP_DEFER_ACCEPT: a connection is accepted only once its
// first bytes are there.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

/// A head longer than this closes the connection.
constexpr std::size_t kMaxHeadBytes = 65536;
/// Bytes read per call; the buffer grows in these steps up to kMaxHeadBytes.
constexpr std::size_t kReadBytes = 4096;
/// Replies gathered into one writev at most.
constexpr int kMaxIovecs = 64;
constexpr int kMaxEvents = 256;

struct Options {
  std::string host = "127.0.0.1";
  unsigned short port = 25568;
  unsigned threads = 0;  // 0: one per core of the affinity
  std::size_t size = 242;
  std::size_t closeSize = 0;  // 0: size + 19 ("Connection: close\r\n")
  bool deferAccept = false;
};

/// A reply of exactly `size` bytes: a JSON body padded to make up the size.
std::string makeReply(std::size_t size, bool close) {
  const std::string tail = close ? "Connection: close\r\n\r\n" : "\r\n";
  const std::string prefix = "{\"floor\":\"";
  const std::string suffix = "\"}";
  for (std::size_t body = 0; body <= size; ++body) {
    std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body) + "\r\n" + tail;
    if (head.size() + body != size) continue;
    if (body < prefix.size() + suffix.size()) break;
    return head + prefix + std::string(body - prefix.size() - suffix.size(), 'x') + suffix;
  }
  std::fprintf(stderr, "floor: cannot make a reply of %zu bytes\n", size);
  std::exit(2);
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool containsIgnoreCase(std::string_view text, std::string_view word) {
  for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
    if (equalsIgnoreCase(text.substr(i, word.size()), word)) return true;
  }
  return false;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

/// What the floor needs to know of a request head.
struct Head {
  bool valid = true;
  bool close = false;
  std::size_t contentLength = 0;
};

Head readHead(std::string_view head) {
  Head h;
  std::size_t eol = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, eol);
  const bool http10 = requestLine.ends_with("HTTP/1.0");
  bool keepAlive = false;
  while (eol != std::string_view::npos && eol + 2 < head.size()) {
    const std::size_t start = eol + 2;
    eol = head.find("\r\n", start);
    const std::string_view line = head.substr(start, eol - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsIgnoreCase(name, "content-length")) {
      std::size_t n = 0;
      for (char c : value) {
        if (c < '0' || c > '9' || n > (std::size_t{1} << 40)) {
          h.valid = false;
          break;
        }
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      h.contentLength = n;
    } else if (equalsIgnoreCase(name, "connection")) {
      if (containsIgnoreCase(value, "close")) h.close = true;
      if (containsIgnoreCase(value, "keep-alive")) keepAlive = true;
    } else if (equalsIgnoreCase(name, "transfer-encoding")) {
      h.valid = false;  // chunked bodies are not read: answer and close
    }
  }
  if (http10 && !keepAlive) h.close = true;
  if (!h.valid) h.close = true;
  return h;
}

/// One connection, served by the thread that accepted it.
struct Connection {
  int fd = -1;
  std::vector<char> in;
  std::size_t used = 0;      // bytes of `in` that hold input
  std::size_t scanned = 0;   // bytes of `in` already searched for the end of the head
  std::size_t bodyLeft = 0;  // body bytes of the last request still to skip
  unsigned repliesDue = 0;   // whole replies not yet written
  std::size_t sentOfFirst = 0;
  bool closeAfter = false;  // the last reply due is the closing one
  bool writing = false;     // waiting for EPOLLOUT
};

class Worker {
 public:
  Worker(int listener, const std::string& reply, const std::string& closeReply)
      : listener_(listener), reply_(reply), closeReply_(closeReply) {}

  void run() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail("epoll_create1");
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = nullptr;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, listener_, &ev) < 0) fail("epoll_ctl listener");
    std::array<epoll_event, kMaxEvents> events{};
    for (;;) {
      const int n = ::epoll_wait(epoll_, events.data(), kMaxEvents, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("epoll_wait");
      }
      for (int i = 0; i < n; ++i) {
        auto* c = static_cast<Connection*>(events[static_cast<std::size_t>(i)].data.ptr);
        if (c == nullptr) {
          acceptOne();
        } else if (c->writing) {
          onWritable(c);
        } else {
          onReadable(c);
        }
      }
    }
  }

 private:
  [[noreturn]] static void fail(const char* what) {
    std::perror(what);
    std::exit(1);
  }

  // One connection per wake-up, as nginx does by default: the listener is
  // level-triggered, so what is left wakes this thread or another one again.
  void acceptOne() {
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;  // another thread took it, or a transient failure
    auto* c = new Connection;
    c->fd = fd;
    c->in.resize(kReadBytes);
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) < 0) {
      close(c);
      return;
    }
  }

  void close(Connection* c) {
    ::close(c->fd);  // also leaves the epoll set
    delete c;
  }

  void onReadable(Connection* c) {
    if (c->used == c->in.size()) {
      if (c->in.size() >= kMaxHeadBytes) {
        close(c);
        return;
      }
      c->in.resize(c->in.size() + kReadBytes);
    }
    const ssize_t n = ::read(c->fd, c->in.data() + c->used, c->in.size() - c->used);
    if (n == 0) {
      close(c);
      return;
    }
    if (n < 0) {
      if (errno != EAGAIN && errno != EINTR) close(c);
      return;
    }
    c->used += static_cast<std::size_t>(n);
    consume(c);
    if (c->repliesDue > 0) flush(c);
  }

  // Counts the complete requests in the buffer as replies due and keeps what
  // is left of an incomplete one at the start of the buffer.
  void consume(Connection* c) {
    std::size_t pos = 0;
    while (!c->closeAfter) {
      if (c->bodyLeft > 0) {
        const std::size_t skip = std::min(c->bodyLeft, c->used - pos);
        pos += skip;
        c->bodyLeft -= skip;
        if (c->bodyLeft > 0) break;
        ++c->repliesDue;
        continue;
      }
      const std::string_view input(c->in.data() + pos, c->used - pos);
      const std::size_t from = c->scanned > pos + 3 ? c->scanned - pos - 3 : 0;
      const std::size_t end = input.find("\r\n\r\n", from);
      if (end == std::string_view::npos) {
        c->scanned = c->used;
        break;
      }
      const Head h = readHead(input.substr(0, end + 2));
      pos += end + 4;
      c->scanned = pos;
      if (h.close) {
        c->closeAfter = true;
        ++c->repliesDue;
        break;
      }
      c->bodyLeft = h.contentLength;
      if (c->bodyLeft == 0) ++c->repliesDue;
    }
    if (pos > 0) {
      std::memmove(c->in.data(), c->in.data() + pos, c->used - pos);
      c->used -= pos;
      c->scanned = c->scanned > pos ? c->scanned - pos : 0;
    }
    if (c->used == 0 && c->in.size() > kReadBytes) {
      c->in.resize(kReadBytes);
      c->in.shrink_to_fit();
    }
  }

  // Writes the replies due, gathered; waits for EPOLLOUT if the socket is full.
  void flush(Connection* c) {
    while (c->repliesDue > 0) {
      std::array<iovec, kMaxIovecs> iov{};
      int count = 0;
      for (unsigned k = 0; k < c->repliesDue && count < kMaxIovecs; ++k) {
        const bool last = k + 1 == c->repliesDue;
        const std::string& r = last && c->closeAfter ? closeReply_ : reply_;
        const std::size_t skip = k == 0 ? c->sentOfFirst : 0;
        iov[static_cast<std::size_t>(count++)] = {const_cast<char*>(r.data()) + skip,
                                                  r.size() - skip};
      }
      const ssize_t n = ::writev(c->fd, iov.data(), count);
      if (n < 0) {
        if (errno == EAGAIN) {
          waitWritable(c, true);
          return;
        }
        if (errno == EINTR) continue;
        close(c);
        return;
      }
      auto left = static_cast<std::size_t>(n);
      for (int k = 0; k < count && left > 0; ++k) {
        const std::size_t len = iov[static_cast<std::size_t>(k)].iov_len;
        if (left >= len) {
          left -= len;
          --c->repliesDue;
          c->sentOfFirst = 0;
        } else {
          c->sentOfFirst += left;
          left = 0;
        }
      }
      if (c->repliesDue > 0 && c->sentOfFirst > 0) {
        waitWritable(c, true);
        return;
      }
    }
    if (c->closeAfter) {
      close(c);
      return;
    }
    if (c->writing) waitWritable(c, false);
  }

  void waitWritable(Connection* c, bool on) {
    if (c->writing == on) return;
    c->writing = on;
    epoll_event ev{};
    ev.events = on ? EPOLLOUT : EPOLLIN;
    ev.data.ptr = c;
    if (::epoll_ctl(epoll_, EPOLL_CTL_MOD, c->fd, &ev) < 0) close(c);
  }

  void onWritable(Connection* c) {
    flush(c);
    // Input that arrived while the replies were stuck is still in the buffer or
    // the socket; level-triggered EPOLLIN reports the socket's part again.
  }

  int listener_;
  int epoll_ = -1;
  const std::string& reply_;
  const std::string& closeReply_;
};

unsigned usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<unsigned>(CPU_COUNT(&set));
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: floor [--host A.B.C.D] [--port N] [--threads N] [--size BYTES] "
               "[--close-size BYTES] [--defer-accept]\n");
  std::exit(2);
}

unsigned long number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0') usage();
  return n;
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    const bool hasValue = i + 1 < argc;
    if (a == "--defer-accept") {
      o.deferAccept = true;
    } else if (a == "--host" && hasValue) {
      o.host = argv[++i];
    } else if (a == "--port" && hasValue) {
      const unsigned long p = number(argv[++i]);
      if (p == 0 || p > 65535) usage();
      o.port = static_cast<unsigned short>(p);
    } else if (a == "--threads" && hasValue) {
      o.threads = static_cast<unsigned>(number(argv[++i]));
    } else if (a == "--size" && hasValue) {
      o.size = number(argv[++i]);
    } else if (a == "--close-size" && hasValue) {
      o.closeSize = number(argv[++i]);
    } else {
      usage();
    }
  }
  if (o.closeSize == 0) o.closeSize = o.size + std::strlen("Connection: close\r\n");
  if (o.threads == 0) o.threads = usableCores();
  return o;
}

int openListener(const Options& o) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Inherited by every accepted socket.
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  if (o.deferAccept) {
    const int seconds = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(o.port);
  if (::inet_pton(AF_INET, o.host.c_str(), &addr.sin_addr) != 1) {
    std::fprintf(stderr, "floor: not an IPv4 address: %s\n", o.host.c_str());
    std::exit(2);
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) return -1;
  if (::listen(fd, 4096) < 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = parse(argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  const std::string reply = makeReply(o.size, false);
  const std::string closeReply = makeReply(o.closeSize, true);
  const int listener = openListener(o);
  if (listener < 0) {
    std::perror("floor: listen");
    return 1;
  }
  std::printf("floor: %u threads on %s:%u, replies of %zu and %zu bytes\n", o.threads,
              o.host.c_str(), o.port, reply.size(), closeReply.size());
  std::fflush(stdout);
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < o.threads; ++i) {
    workers.push_back(std::make_unique<Worker>(listener, reply, closeReply));
  }
  for (unsigned i = 1; i < o.threads; ++i) {
    threads.emplace_back([w = workers[i].get()] { w->run(); });
  }
  workers[0]->run();
}
