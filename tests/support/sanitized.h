#pragma once

#include <cstddef>

namespace testing_support {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
/// The sanitizers keep freed memory aside and add shadow memory: a resident
/// set says nothing about the service's own bounds then.
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

inline constexpr std::size_t kMiB = 1024 * 1024;

}  // namespace testing_support
