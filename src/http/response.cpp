// The reply a handler writes.
#include "http/response.h"

#include <algorithm>
#include <array>
#include <type_traits>

#include "http/ascii.h"
#include "http/limits.h"

namespace http {
namespace {

/// The bytes a header name may hold (RFC 9110 token characters).
constexpr std::array<bool, 256> kTokenChars = [] {
  std::array<bool, 256> table{};
  for (int c = '0'; c <= '9'; ++c) table[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) table[c] = table[c - 32] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) table[c] = true;
  return table;
}();

bool isTokenChar(char c) {
  return kTokenChars[static_cast<unsigned char>(c)];
}

/// Each byte of a header name as it is written at the start of a word (upper
/// case) and inside one (lower case); 0 for a byte no name may hold.
struct CanonicalBytes {
  std::array<char, 256> upper{};
  std::array<char, 256> lower{};
};
constexpr CanonicalBytes kCanonical = [] {
  CanonicalBytes t;
  for (int c = 0; c < 256; ++c) {
    if (!kTokenChars[static_cast<std::size_t>(c)]) continue;
    const char b = static_cast<char>(c);
    t.upper[static_cast<std::size_t>(c)] = asciiUpper(b);
    t.lower[static_cast<std::size_t>(c)] = asciiLower(b);
  }
  return t;
}();

}  // namespace

std::string canonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!std::all_of(out.begin(), out.end(), isTokenChar)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? asciiUpper(c) : asciiLower(c);
    upper = c == '-';
  }
  return out;
}

ResponseWriter::ResponseWriter(Account* account)
    : account_(account),
      store_(Counted<char>(account)),
      entries_(Counted<Entry>(account)),
      body_(Counted<char>(account)) {}

std::uint32_t ResponseWriter::keepCanonicalName(std::string_view name) {
  const auto offset = static_cast<std::uint32_t>(store_.size());
  store_.append(name);
  char* const out = store_.data() + offset;
  bool upper = true;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    const char canonical = upper ? kCanonical.upper[c] : kCanonical.lower[c];
    if (canonical == 0) {
      // Not a valid field name: kept as it is.
      std::copy(name.begin(), name.end(), out);
      return offset;
    }
    out[i] = canonical;
    upper = c == '-';
  }
  return offset;
}

void ResponseWriter::setHeader(std::string_view name, std::string_view value) {
  deleteHeader(name);
  addHeader(name, value);
}

void ResponseWriter::addHeader(std::string_view name, std::string_view value) {
  Entry e{};
  e.nameOffset = keepCanonicalName(name);
  e.nameSize = static_cast<std::uint32_t>(name.size());
  e.valueOffset = static_cast<std::uint32_t>(store_.size());
  e.valueSize = static_cast<std::uint32_t>(value.size());
  store_.append(value);
  entries_.push_back(e);
}

void ResponseWriter::setHeader(FieldName name, std::string_view value) {
  deleteHeader(name);
  addHeader(name, value);
}

void ResponseWriter::addHeader(FieldName name, std::string_view value) {
  Entry e{};
  e.fixedName = name.text().data();
  e.nameSize = static_cast<std::uint32_t>(name.size());
  e.valueOffset = static_cast<std::uint32_t>(store_.size());
  e.valueSize = static_cast<std::uint32_t>(value.size());
  store_.append(value);
  entries_.push_back(e);
}

void ResponseWriter::deleteHeader(FieldName name) {
  std::erase_if(entries_, [&](const Entry& e) { return sameName(this->name(e), name); });
}

std::string_view ResponseWriter::header(FieldName name) const {
  for (const Entry& e : entries_) {
    if (sameName(this->name(e), name)) return value(e);
  }
  return {};
}

bool ResponseWriter::hasHeader(FieldName name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return sameName(this->name(e), name); });
}

void ResponseWriter::deleteHeader(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return equalsIgnoreCase(this->name(e), name); });
}

std::string_view ResponseWriter::header(std::string_view name) const {
  for (const Entry& e : entries_) {
    if (equalsIgnoreCase(this->name(e), name)) return value(e);
  }
  return {};
}

bool ResponseWriter::hasHeader(std::string_view name) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& e) { return equalsIgnoreCase(this->name(e), name); });
}

void ResponseWriter::writeHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::write(std::string_view bytes) {
  body_.append(bytes);
}

void ResponseWriter::writeStream(std::unique_ptr<BodyStream> stream) {
  const std::size_t held = stream ? stream->heldBytes() : 0;
  if (account_ != nullptr) account_->add(held);
  if (account_ != nullptr) account_->remove(streamHeld_);
  stream_ = std::move(stream);
  streamHeld_ = held;
}

std::vector<ResponseWriter::Field> ResponseWriter::sortedFields() const {
  std::vector<Field> fields;
  sortedFields(fields);
  return fields;
}

void ResponseWriter::sortedFields(std::vector<Field>& out) const {
  out.resize(entries_.size());
  // Names mostly differ in their first byte: only those that do not are compared whole.
  const auto before = [](std::string_view a, std::string_view b) {
    if (!a.empty() && !b.empty() && a[0] != b[0]) {
      return static_cast<unsigned char>(a[0]) < static_cast<unsigned char>(b[0]);
    }
    return a < b;
  };
  std::size_t n = 0;
  for (const Entry& e : entries_) {
    // Insertion sort: replies carry a handful of fields, and equal names keep their order.
    const Field f{name(e), value(e)};
    std::size_t pos = n;
    for (; pos > 0 && before(f.name, out[pos - 1].name); --pos) out[pos] = out[pos - 1];
    out[pos] = f;
    ++n;
  }
}

void ResponseWriter::clear(std::size_t keep) {
  // Give back what one large reply made these grow to.
  const auto giveBack = [keep](auto& buffer, std::size_t bytes) {
    if (bytes > keep) {
      std::remove_reference_t<decltype(buffer)>(buffer.get_allocator()).swap(buffer);
    }
  };
  giveBack(store_, store_.capacity());
  giveBack(body_, body_.capacity());
  giveBack(entries_, entries_.capacity() * sizeof(Entry));
  stream_.reset();
  if (account_ != nullptr) account_->remove(streamHeld_);
  streamHeld_ = 0;
  store_.clear();
  entries_.clear();
  body_.clear();
  status_ = 0;
  close_ = false;
}

std::size_t ResponseWriter::heldBytes() const {
  return store_.capacity() + entries_.capacity() * sizeof(Entry) + body_.capacity() + streamHeld_;
}

}  // namespace http
