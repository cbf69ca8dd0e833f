// The reply a handler writes: status, header fields and body.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/budget.h"
#include "http/fieldname.h"
#include "http/limits.h"

namespace http {

/// A reply body that is never held whole: the connection takes it piece by
/// piece, asking for the next piece once the socket has taken the last.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  /// The number of bytes it yields in all.
  virtual std::size_t size() const = 0;
  /// The next piece, valid until the next call; empty once every byte has
  /// been given.
  virtual std::string_view next() = 0;
  /// The bytes it holds while it lives, for the client-bytes budget.
  virtual std::size_t heldBytes() const = 0;
};

/// The reply under construction: a status, header fields and body bytes that
/// the server frames and sends once the handler returns.
class ResponseWriter {
 public:
  /// Storage counted on `account` (nowhere when it is null).
  explicit ResponseWriter(Account* account = nullptr);
  ResponseWriter(const ResponseWriter&) = delete;
  ResponseWriter& operator=(const ResponseWriter&) = delete;

  /// Replaces every value of the field with `value`. Names are canonicalised
  /// ("content-type" becomes "Content-Type").
  void setHeader(std::string_view name, std::string_view value);
  /// Adds one more value to the field; each value goes out on a line of its own.
  void addHeader(std::string_view name, std::string_view value);
  void deleteHeader(std::string_view name);
  /// The first value of the field, or "" when it is not set.
  std::string_view header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;

  /// The same for a name fixed at compile time: kept as it is, without a copy.
  void setHeader(FieldName name, std::string_view value);
  void addHeader(FieldName name, std::string_view value);
  void deleteHeader(FieldName name);
  std::string_view header(FieldName name) const;
  bool hasHeader(FieldName name) const;

  /// Sets the status; only the first call counts. 200 when never called.
  void writeHeader(int status);
  /// Appends bytes to the body.
  void write(std::string_view bytes);
  /// Ends the body with what `stream` yields, sent piece by piece when the
  /// reply goes out; nothing may be written after it. Throws BudgetExhausted
  /// when the budget cannot cover what the stream holds.
  void writeStream(std::unique_ptr<BodyStream> stream);
  /// Asks the server to close the connection once this reply is sent.
  void closeAfterReply() { close_ = true; }
  bool closeRequested() const { return close_; }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool statusSet() const { return status_ != 0; }
  /// The body bytes written with write(); a stream, if any, follows them.
  std::string_view body() const { return body_; }
  BodyStream* stream() const { return stream_.get(); }
  /// The size of the whole body, stream included.
  std::size_t bodySize() const { return body_.size() + (stream_ ? stream_->size() : 0); }

  struct Field {
    std::string_view name;
    std::string_view value;
  };
  /// The header fields sorted by name in byte order; values of one name keep
  /// the order in which they were added.
  std::vector<Field> sortedFields() const;
  /// The same into `out`, reusing its storage.
  void sortedFields(std::vector<Field>& out) const;
  /// Forgets everything, keeping each buffer's storage for the next reply
  /// unless it is larger than `keep`.
  void clear(std::size_t keep = kKeptBufferBytes);
  /// Bytes of storage kept for the next reply, also after clear().
  std::size_t heldBytes() const;

 private:
  struct Entry {
    const char* fixedName;  // a FieldName's text, or null when the name is in store_
    std::uint32_t nameOffset, nameSize, valueOffset, valueSize;
  };
  std::string_view name(const Entry& e) const {
    return {e.fixedName != nullptr ? e.fixedName : store_.data() + e.nameOffset, e.nameSize};
  }
  /// Every kept name is canonical or no valid name at all, so a canonical
  /// name matches one without case folding.
  static bool sameName(std::string_view kept, FieldName name) {
    return kept.size() == name.size() &&
           std::memcmp(kept.data(), name.text().data(), kept.size()) == 0;
  }
  std::string_view value(const Entry& e) const {
    return {store_.data() + e.valueOffset, e.valueSize};
  }
  std::uint32_t keepCanonicalName(std::string_view name);

  Account* account_;
  CountedBytes store_;  // backing bytes of every Entry
  std::vector<Entry, Counted<Entry>> entries_;
  CountedBytes body_;
  std::unique_ptr<BodyStream> stream_;
  std::size_t streamHeld_ = 0;  // counted on the account for stream_
  int status_ = 0;
  bool close_ = false;
};

/// The canonical form of a header name: the first letter and every letter
/// after "-" upper case, the others lower case. A name holding a byte that is
/// not allowed in a field name is returned unchanged.
std::string canonicalHeaderName(std::string_view name);

}  // namespace http
