// The Redis key of a game: the prefix and its token.
#pragma once

#include <algorithm>
#include <array>
#include <string>
#include <string_view>

namespace registry {

/// Every game is stored in Redis under this prefix followed by its token; the
/// value is the game's JSON record. Operators' tools rely on both.
inline constexpr std::string_view kGameKeyPrefix = "tavlora:game:";

/// The Redis key of the game with `token`, built without allocating for
/// tokens of ordinary length.
class GameKey {
 public:
  explicit GameKey(std::string_view token) : size_(kGameKeyPrefix.size() + token.size()) {
    char* out = inline_.data();
    if (size_ > inline_.size()) {
      heap_.resize(size_);
      out = heap_.data();
    }
    std::copy(kGameKeyPrefix.begin(), kGameKeyPrefix.end(), out);
    std::copy(token.begin(), token.end(), out + kGameKeyPrefix.size());
  }
  GameKey(const GameKey&) = delete;
  GameKey& operator=(const GameKey&) = delete;

  std::string_view view() const {
    return {size_ > inline_.size() ? heap_.data() : inline_.data(), size_};
  }

 private:
  std::size_t size_;
  std::array<char, 64> inline_;
  std::string heap_;
};

}  // namespace registry
