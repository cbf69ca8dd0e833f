// The encoding of a Redis command with hiredis.
#include "registry/redis_command.h"

#include <hiredis/hiredis.h>

#include <array>
#include <cstddef>

namespace registry {

namespace {

constexpr std::size_t kMaxArguments = 8;

}  // namespace

bool appendCommand(std::string& out, std::span<const std::string_view> args) {
  if (args.size() > kMaxArguments) return false;
  std::array<const char*, kMaxArguments> pointers;
  std::array<std::size_t, kMaxArguments> sizes;
  std::size_t count = 0;
  for (std::string_view arg : args) {
    pointers[count] = arg.empty() ? "" : arg.data();
    sizes[count] = arg.size();
    ++count;
  }
  char* command = nullptr;
  const int length =
      redisFormatCommandArgv(&command, static_cast<int>(count), pointers.data(), sizes.data());
  if (length < 0 || command == nullptr) return false;
  try {
    out.append(command, static_cast<std::size_t>(length));
  } catch (...) {
    redisFreeCommand(command);
    throw;
  }
  redisFreeCommand(command);
  return true;
}

}  // namespace registry
