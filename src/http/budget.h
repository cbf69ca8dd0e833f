// The bound on the bytes that clients make the server hold: the budget, the
// accounts charged to it, and the allocator that counts on an account.
#pragma once

#include <atomic>
#include <cstddef>
#include <new>
#include <string>
#include <type_traits>

namespace http {

/// Thrown when a buffer would grow past what the client-bytes budget allows.
/// Nothing has been allocated then, and the buffer is as it was.
struct BudgetExhausted : std::bad_alloc {
  /// Even were every other buffer's growth given back the budget could not
  /// cover it: waiting for other connections would not help.
  bool hopeless = false;
  const char* what() const noexcept override { return "client bytes budget exhausted"; }
};

/// The bytes that clients can make the server hold, in every connection
/// together: one bound for the whole server, charged when a buffer grows and
/// given back when it shrinks or goes. Used from every event loop at once.
///
/// Two ceilings: allowances (the first bytes of each connection and of each
/// request's storage, charged once when they are made) may fill the whole
/// budget; growth beyond them only three quarters of it, so that while large
/// requests take all they can, a quarter remains for new connections and
/// ordinary requests.
class ByteBudget {
 public:
  explicit ByteBudget(std::size_t limit) : limit_(limit), growthCeiling_(limit - limit / 4) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  /// Takes `n` bytes as an allowance; false, taking nothing, when they do not fit.
  bool chargeAllowance(std::size_t n);
  void releaseAllowance(std::size_t n);
  /// Takes `n` bytes of growth; false, taking nothing, when they do not fit.
  bool chargeGrowth(std::size_t n) { return charge(n, growthCeiling_); }
  void releaseGrowth(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  std::size_t limit() const { return limit_; }
  /// The most that growth beyond allowances may take.
  std::size_t growthCeiling() const { return growthCeiling_; }
  /// The bytes charged as allowances now.
  std::size_t allowances() const { return allowances_.load(std::memory_order_relaxed); }
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  /// The most that was ever in use at once.
  std::size_t peak() const { return peak_.load(std::memory_order_relaxed); }
  /// True the first time it is called: for one diagnostic line when the
  /// budget is first found spent, not one per request.
  bool noteExhausted() { return !noted_.exchange(true, std::memory_order_relaxed); }

 private:
  bool charge(std::size_t n, std::size_t ceiling);

  const std::size_t limit_;
  const std::size_t growthCeiling_;
  std::atomic<std::size_t> used_{0};  // allowances and growth
  std::atomic<std::size_t> allowances_{0};
  std::atomic<std::size_t> peak_{0};
  std::atomic<bool> noted_{false};
};

/// The bytes that one holder (a connection, one request's storage) has
/// allocated, drawn from a budget: the first `allowance` bytes were charged
/// when the account opened, what goes beyond them is charged as it grows.
/// Used from one thread at a time.
class Account {
 public:
  /// An account that charges nothing: for storage made outside a server.
  Account() = default;
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;
  ~Account() { close(); }

  /// Charges the allowance; false when the budget cannot spare it.
  bool open(ByteBudget& budget, std::size_t allowance);
  /// Gives back every byte charged, allowance included. The storage must be gone.
  void close();

  /// Counts `n` more bytes; throws BudgetExhausted, counting nothing, when
  /// the budget cannot cover them.
  void add(std::size_t n);
  /// Counts `n` bytes fewer.
  void remove(std::size_t n);

  std::size_t held() const { return held_; }

 private:
  ByteBudget* budget_ = nullptr;
  std::size_t allowance_ = 0;
  std::size_t held_ = 0;
};

/// A standard allocator that counts what it allocates on an account (none:
/// plain allocation, counted nowhere).
template <class T>
class Counted {
 public:
  using value_type = T;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  Counted() noexcept = default;
  explicit Counted(Account* account) noexcept : account_(account) {}
  template <class U>
  Counted(const Counted<U>& other) noexcept : account_(other.account()) {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (account_ != nullptr) account_->add(bytes);
    try {
      return static_cast<T*>(::operator new(bytes));
    } catch (...) {
      if (account_ != nullptr) account_->remove(bytes);
      throw;
    }
  }
  void deallocate(T* p, std::size_t n) noexcept {
    if (account_ != nullptr) account_->remove(n * sizeof(T));
    ::operator delete(p);
  }

  Account* account() const noexcept { return account_; }
  template <class U>
  bool operator==(const Counted<U>& other) const noexcept {
    return account_ == other.account();
  }

 private:
  Account* account_ = nullptr;
};

/// Bytes whose storage is counted on an account.
using CountedBytes = std::basic_string<char, std::char_traits<char>, Counted<char>>;

}  // namespace http
