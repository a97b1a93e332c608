#pragma once
// An errno value as the words the system has for it ("No space left on
// device"), the one way every layer turns an errno into text. strerror_r,
// not strerror, so threads that fail at the same time never share a buffer.

#include <cstring>
#include <string>

namespace nullvane {

inline std::string errnoText(int error) {
  char buffer[128];
#if defined(__GLIBC__) && defined(_GNU_SOURCE)
  // GNU strerror_r returns the text, which need not be in `buffer`.
  return strerror_r(error, buffer, sizeof buffer);
#else
  if (strerror_r(error, buffer, sizeof buffer) != 0) return "error " + std::to_string(error);
  return buffer;
#endif
}

}  // namespace nullvane
