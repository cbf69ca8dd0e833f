#include "randomstring.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

/// The letters a token is made of: a-z at 0..25, A-Z at 26..51.
constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
static_assert(kLetters.size() == 52);

/// Bits of a draw that make one letter index, and how many indices one draw gives.
constexpr unsigned kIndexBits = 6;
constexpr std::uint64_t kIndexMask = (1u << kIndexBits) - 1;
constexpr int kIndicesPerDraw = 10;

/// A draw is 63 bits: the top bit of the eight random bytes is cleared.
constexpr std::uint64_t kDrawMask = ~std::uint64_t{0} >> 1;

/// Fills `buf` from /dev/urandom; used only where the kernel lacks getrandom.
bool readUrandom(unsigned char* buf, std::size_t len) {
  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::read(fd, buf + got, len - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fd);
  return got == len;
}

/// Fills `buf` with bytes from the kernel's cryptographically secure generator.
/// Blocks only until the kernel's pool is first initialised after boot.
void fillFromKernel(unsigned char* buf, std::size_t len) {
  std::size_t got = 0;
  while (got < len) {
    const ssize_t n = ::getrandom(buf + got, len - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
      continue;
    } else {
      if (readUrandom(buf + got, len - got)) return;
      // Without an entropy source every token would be guessable; handing out
      // games nobody can keep private is worse than stopping.
      std::fputs("no source of secure random bytes\n", stderr);
      std::abort();
    }
  }
}

/// The token source of one thread: 63-bit values cut from a buffer of
/// kernel-supplied random bytes that is refilled when used up. Each thread has
/// its own, so draws of concurrent requests never share state and need no lock.
class KernelRandomSource final : public RandomSource {
 public:
  std::int64_t draw() override {
    if (next_ == buffer_.size()) refill();
    std::uint64_t v;
    std::memcpy(&v, buffer_.data() + next_, sizeof v);
    next_ += sizeof v;
    return static_cast<std::int64_t>(v & kDrawMask);
  }

 private:
  void refill() {
    fillFromKernel(buffer_.data(), buffer_.size());
    next_ = 0;
  }

  /// Bytes not yet handed out start at `next_`; the buffer starts used up.
  std::array<unsigned char, 4096> buffer_;
  std::size_t next_ = buffer_.size();
};

}  // namespace

RandomSource& src() {
  thread_local KernelRandomSource source;
  return source;
}

std::string randomString(std::size_t n, RandomSource& source) {
  std::string out(n, '\0');
  fillRandomLetters(out.data(), n, source);
  return out;
}

void fillRandomLetters(char* out, std::size_t n, RandomSource& source) {
  // Every index has an entry, so that each is written without a branch; a
  // skipped one (52..63) is written over by the next letter, which moves on.
  static constexpr auto kEntries = [] {
    std::array<char, kIndexMask + 1> entries{};
    for (std::size_t i = 0; i < entries.size(); ++i) entries[i] = kLetters[i % kLetters.size()];
    return entries;
  }();
  auto v = static_cast<std::uint64_t>(source.draw());
  int left = kIndicesPerDraw;
  for (std::size_t pos = n; pos > 0;) {
    if (left == 0) {
      v = static_cast<std::uint64_t>(source.draw());
      left = kIndicesPerDraw;
    }
    const std::size_t i = v & kIndexMask;
    out[pos - 1] = kEntries[i];
    pos -= i < kLetters.size() ? 1 : 0;
    v >>= kIndexBits;
    --left;
  }
}
