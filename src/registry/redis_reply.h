// A Redis reply and the bounded reader that turns a server's bytes into
// replies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct redisReader;

namespace registry {

/// One reply of a Redis server.
struct Reply {
  enum class Type : std::uint8_t { kNil, kString, kStatus, kError, kInteger, kArray };

  Type type = Type::kNil;
  long long integer = 0;
  /// A bulk string's bytes, kept in a buffer of their own so that they can
  /// outlive the reader.
  std::shared_ptr<const char[]> bytes;
  std::size_t size = 0;
  std::string status;  // the text of a status or error reply
  std::vector<Reply> elements;

  /// The bytes of a bulk string, or the text of a status or error reply.
  std::string_view text() const {
    return type == Type::kString ? std::string_view(bytes.get(), size) : std::string_view(status);
  }
  bool isError() const { return type == Type::kError; }
};

/// Turns the bytes a server sends into replies, with hiredis's reader. Refuses
/// what no store reply needs: more unparsed bytes than kMaxPendingBytes (a
/// bulk string announced too large to wait for), arrays announced with more
/// than kMaxArrayElements, and a reply that would take more than
/// kMaxReplyBytes of memory once read; it then stays failed until reset().
/// An array's room is made as its elements arrive, never from the count it
/// announces, so a reply takes memory only for bytes the server really sent.
class ReplyReader {
 public:
  static constexpr std::size_t kMaxPendingBytes = 64u << 20;
  static constexpr int kMaxArrayElements = 1 << 20;
  /// What one reply may take: the room of each value (sizeof(Reply)) and the
  /// bytes of its strings. A game's record takes about as much as its bytes;
  /// a slot map of 16,384 ranges, each with a primary and four replicas,
  /// about 45 MiB.
  static constexpr std::size_t kMaxReplyBytes = 64u << 20;

  enum class Result { kReply, kNeedMore, kError };

  /// Where hiredis's callbacks build the reply; opaque outside the reader.
  struct State;

  ReplyReader();
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  /// Hands the reader the next bytes. False when it refuses them.
  bool feed(const char* data, std::size_t size);
  /// Takes the next whole reply into `reply`, if one has arrived.
  Result next(Reply& reply);
  /// Why the reader failed.
  std::string error() const;
  /// Forgets every byte fed so far and any failure.
  void reset() noexcept;
  /// True when the reader holds no byte of a reply still to come.
  bool idle() const noexcept;

 private:
  std::unique_ptr<State> state_;
  redisReader* reader_ = nullptr;
  std::string refused_;  // set when this class, not hiredis, refused the bytes
};

}  // namespace registry
