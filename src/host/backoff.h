// The doubling pause after failures in a row.
#pragma once

#include <algorithm>
#include <chrono>

namespace host {

/// The pause before the next try after failures in a row: `first` after the
/// first, twice the last after each one more, never more than `most`. A
/// success starts it over. Not thread-safe: one owner, or a lock around it.
class Backoff {
 public:
  using Duration = std::chrono::milliseconds;

  constexpr Backoff(Duration first, Duration most) : first_(first), most_(most) {}

  /// Counts one more failure; the pause that follows it.
  Duration fail() {
    current_ = current_.count() == 0 ? first_ : std::min(current_ * 2, most_);
    return current_;
  }
  /// The pause after the failures so far; zero before the first.
  Duration pause() const { return current_; }
  /// A success: the next failure pauses `first` again.
  void reset() { current_ = Duration(0); }

 private:
  Duration first_;
  Duration most_;
  Duration current_{0};
};

}  // namespace host
