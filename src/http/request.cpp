#include "http/request.h"

#include "http/ascii.h"

namespace http {

std::string_view Request::header(std::string_view name) const {
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(view(f.name), name)) return view(f.value);
  }
  return {};
}

std::vector<std::string_view> Request::headerValues(std::string_view name) const {
  std::vector<std::string_view> values;
  for (const Field& f : fields_) {
    if (equalsIgnoreCase(view(f.name), name)) values.push_back(view(f.value));
  }
  return values;
}

boost::asio::awaitable<std::string_view> Request::readBody() {
  bodyRequested_ = true;
  if (!bodyComplete_ && source_ != nullptr) {
    co_await source_->readRest(body_);
    bodyComplete_ = true;
  }
  co_return std::string_view(body_);
}

void Request::clear() {
  store_.clear();
  method_ = target_ = path_ = query_ = Span{};
  hasQuery_ = false;
  version_ = 11;
  fields_.clear();
  body_.clear();
  source_ = nullptr;
  bodyRequested_ = false;
  bodyComplete_ = false;
}

Request::Span Request::keep(std::string_view text) {
  Span s{static_cast<std::uint32_t>(store_.size()), static_cast<std::uint32_t>(text.size())};
  store_.append(text);
  return s;
}

void Request::setRequestLine(std::string_view method, std::string_view target, int version) {
  method_ = keep(method);
  target_ = keep(target);
  version_ = version;
}

void Request::setPath(std::string_view path, std::string_view query, bool hasQuery) {
  path_ = keep(path);
  query_ = keep(query);
  hasQuery_ = hasQuery;
}

void Request::addHeader(std::string_view name, std::string_view value) {
  const Span n = keep(name);
  fields_.push_back(Field{n, keep(value)});
}

void Request::setBody(std::string_view body) {
  body_.assign(body);
  bodyComplete_ = true;
}

}  // namespace http
