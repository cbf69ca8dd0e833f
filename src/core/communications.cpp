#include "core/communications.h"

#include <algorithm>
#include <optional>
#include <vector>

#include "http/limits.h"

namespace core {

std::string ToJSON(const TextMap& in) {
  std::size_t size = 2;
  for (const auto& [key, value] : in) size += key.size() + value.size() + 6;
  std::string out;
  out.reserve(size);
  out.push_back('{');
  bool first = true;
  for (const auto& [key, value] : in) {  // std::map orders keys byte by byte
    if (!first) out.push_back(',');
    first = false;
    json::appendString(out, key);
    out.push_back(':');
    json::appendString(out, value);
  }
  out.push_back('}');
  return out;
}

void SendJSON(http::ResponseWriter& writer, std::string_view data) {
  writer.setHeader(http::field::kContentType, "application/json");
  writer.write(data);
}

namespace {

/// The most bytes that escaping one byte of text writes ("\u003c").
constexpr std::size_t kMaxEscapeGrowth = 6;
/// The longest well-formed UTF-8 sequence.
constexpr std::size_t kMaxSequence = 4;

bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The escaping of a JSON string goes character by character, so a text cut
// into slices escapes to the escapings of its slices, one after the other,
// as long as no cut falls inside a well-formed multi-byte sequence. Such a
// sequence is a first byte and at most three continuation bytes: a cut is
// safe before any byte that is no continuation byte, and before a
// continuation byte that has three more right before it.
//
// The end of a slice that starts at a safe cut and should end at `at`, at
// least kMaxSequence bytes on: the safe cut at or at most three bytes before it.
std::size_t sliceEnd(std::string_view text, std::size_t at) {
  if (at >= text.size()) return text.size();
  std::size_t cut = at;
  for (std::size_t back = 0; back + 1 < kMaxSequence && isContinuation(text[cut]); ++back) --cut;
  return isContinuation(text[cut]) ? at : cut;
}

// Appends the escaping of `slice` (cut as above) to `out`, without the quotes
// around it.
void appendEscaped(std::string& out, std::string_view slice) {
  const std::size_t at = out.size();
  json::appendString(out, slice);
  out.pop_back();
  out.erase(at, 1);
}

/// How long the escaping of `text` is, found by escaping it slice by slice
/// into `scratch`, which holds no more than one slice's escaping at a time.
std::size_t escapedLength(std::string_view text, std::string& scratch) {
  std::size_t length = 0;
  const std::size_t slice = http::kReplyPieceBytes / kMaxEscapeGrowth;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t to = sliceEnd(text, from + slice);
    scratch.clear();
    json::appendString(scratch, text.substr(from, to - from));
    length += scratch.size() - 2;
    from = to;
  }
  return length;
}

/// The text of an object around its members' texts: the braces, the names
/// and the quotes, as parts that alternate with the escaped texts. Part i
/// comes before the text of member i; the last part closes the object.
struct Frame {
  std::string text;
  std::vector<std::size_t> ends;  // where each part ends in `text`

  explicit Frame(std::span<const TextMember> members) {
    text.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) text.append("\",");
      json::appendString(text, members[i].name);
      text.append(":\"");
      ends.push_back(text.size());
    }
    text.append(members.empty() ? "}" : "\"}");
    ends.push_back(text.size());
  }
  std::string_view part(std::size_t i) const {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return std::string_view(text).substr(begin, ends[i] - begin);
  }
};

/// The object of a record's texts, escaped piece by piece as it is sent.
class ObjectStream final : public http::BodyStream {
 public:
  ObjectStream(std::span<const TextMember> members, std::shared_ptr<const void> owner, Frame frame,
               std::size_t size)
      : members_(members.begin(), members.end()),
        owner_(std::move(owner)),
        frame_(std::move(frame)),
        size_(size) {
    piece_.reserve(http::kReplyPieceBytes + 2);  // + the quotes of one escaped slice
  }

  std::size_t size() const override { return size_; }

  std::size_t heldBytes() const override {
    return sizeof(*this) + piece_.capacity() + frame_.text.capacity() +
           frame_.ends.capacity() * sizeof(std::size_t) + members_.capacity() * sizeof(TextMember);
  }

  std::string_view next() override {
    piece_.clear();
    // Segment 2i is part i of the frame, segment 2i + 1 the text of member i.
    const std::size_t segments = 2 * members_.size() + 1;
    while (segment_ < segments) {
      const std::size_t room = http::kReplyPieceBytes - piece_.size();
      const bool escaped = segment_ % 2 == 1;
      const std::string_view text =
          escaped ? members_[segment_ / 2].value : frame_.part(segment_ / 2);
      if (!escaped) {
        const std::size_t take = std::min(room, text.size() - offset_);
        piece_.append(text.substr(offset_, take));
        offset_ += take;
      } else {
        // A slice whose escaping cannot overflow the piece.
        if (room < kMaxEscapeGrowth * kMaxSequence) break;
        const std::size_t end = sliceEnd(text, offset_ + room / kMaxEscapeGrowth);
        appendEscaped(piece_, text.substr(offset_, end - offset_));
        offset_ = end;
      }
      if (offset_ < text.size()) {
        if (piece_.size() == http::kReplyPieceBytes) break;
        continue;
      }
      ++segment_;
      offset_ = 0;
    }
    return piece_;
  }

 private:
  std::vector<TextMember> members_;
  std::shared_ptr<const void> owner_;  // keeps the members' texts valid
  Frame frame_;
  std::size_t size_;
  std::string piece_;
  std::size_t segment_ = 0;
  std::size_t offset_ = 0;  // in the current segment's text
};

/// A JSON text sent from where it is kept, in pieces that are views of it.
class TextStream final : public http::BodyStream {
 public:
  TextStream(std::string_view text, std::shared_ptr<const void> owner)
      : text_(text), owner_(std::move(owner)) {}
  std::size_t size() const override { return text_.size(); }
  std::size_t heldBytes() const override { return sizeof(*this); }
  std::string_view next() override {
    const std::string_view piece = text_.substr(offset_, http::kReplyPieceBytes);
    offset_ += piece.size();
    return piece;
  }

 private:
  std::string_view text_;
  std::shared_ptr<const void> owner_;
  std::size_t offset_ = 0;
};

/// Reused storage of this thread for replies built whole and for measuring
/// long ones: never more than a reply buffer or one piece.
std::string& scratch() {
  thread_local std::string bytes;
  return bytes;
}

}  // namespace

void SendObject(http::ResponseWriter& writer, std::span<const TextMember> members,
                std::shared_ptr<const void> owner) {
  std::string& bytes = scratch();
  // Every byte of a name or a text escapes to at most six.
  std::size_t most = 2;
  for (const TextMember& m : members)
    most += kMaxEscapeGrowth * (m.name.size() + m.value.size()) + 6;
  std::optional<Frame> frame;
  std::size_t size = 0;
  if (most > http::kReplyBufferBytes) {
    frame.emplace(members);
    size = frame->text.size();
    for (const TextMember& m : members) size += escapedLength(m.value, bytes);
  }
  if (size <= http::kReplyBufferBytes) {
    // Short enough to go out whole, with a length.
    bytes.clear();
    bytes.push_back('{');
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i > 0) bytes.push_back(',');
      json::appendString(bytes, members[i].name);
      bytes.push_back(':');
      json::appendString(bytes, members[i].value);
    }
    bytes.push_back('}');
    SendJSON(writer, bytes);
    return;
  }
  writer.setHeader(http::field::kContentType, "application/json");
  writer.writeStream(
      std::make_unique<ObjectStream>(members, std::move(owner), std::move(*frame), size));
}

void SendJSON(http::ResponseWriter& writer, std::string_view data,
              std::shared_ptr<const void> owner) {
  if (data.size() <= http::kReplyBufferBytes) {
    SendJSON(writer, data);
    return;
  }
  writer.setHeader(http::field::kContentType, "application/json");
  writer.writeStream(std::make_unique<TextStream>(data, std::move(owner)));
}

}  // namespace core
