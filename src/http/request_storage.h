// The storage of one request in progress: its head, body and reply, and the
// parser reading into it.
#pragma once

#include <cstddef>
#include <optional>
#include <vector>

#include "http/budget.h"
#include "http/limits.h"
#include "http/request.h"
#include "http/request_parser.h"
#include "http/response.h"

namespace http {

/// What one request in progress needs: its head and body, its reply and the
/// storage to frame it, all counted on its own account. Pooled per loop
/// between requests, so that an idle connection holds none of it and a busy
/// loop allocates none of it.
struct RequestStorage {
  Account account;  // first: outlives the storage counted on it
  Request request{&account};
  ResponseWriter writer{&account};
  std::optional<RequestParser> parser;
  CountedBytes head{Counted<char>(&account)};
  std::vector<ResponseWriter::Field> scratch;

  RequestStorage() { reset(); }

  /// Empties it for the next request, giving back what a large one grew:
  /// every buffer larger than `keep`.
  void reset(std::size_t keep = kKeptBufferBytes);

  /// The bytes it holds, itself included.
  std::size_t heldBytes() const {
    return sizeof(RequestStorage) + account.held() +
           scratch.capacity() * sizeof(ResponseWriter::Field);
  }
};

}  // namespace http
