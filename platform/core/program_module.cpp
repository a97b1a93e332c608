/*
 * Wraps dlopen and dlsym so that a failure comes back as a sentence for the user, and copies text
 * into a caller's fixed buffer.
 */
#include "platform/core/program_module.h"

#include <dlfcn.h>

#include <cstring>

namespace nullvane {

void* openProgramModule(const char* fileName, const char* part, std::string* error) {
  // RTLD_LOCAL: the module's own copies of our static code bind to
  // themselves, never to the caller's.
  void* module = dlopen(fileName, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!module && error) {
    // dlerror() clears its message when read, so the result is kept and tested instead of calling
    // it twice.
    const char* why = dlerror();
    *error = std::string(part) + " (" + fileName + ") could not be loaded: " +
             (why ? why : "the dynamic linker gave no reason") + "; Nullvane is not installed whole";
  }
  return module;
}

void* programModuleEntry(void* module, const char* fileName, const char* name, const char* part, std::string* error) {
  void* entry = dlsym(module, name);
  if (!entry && error) {
    *error = std::string(part) + " (" + fileName + ") is not the one this program was built with: it has no " +
             name;
  }
  return entry;
}

void copyModuleText(const std::string& text, char* buffer, size_t size) {
  // A size of 0 must leave here, or size - 1 below would wrap around to a huge length.
  if (!buffer || size == 0) return;
  // One byte is kept for the terminator: 10 characters into a buffer of 8 copy 7.
  const size_t length = text.size() < size - 1 ? text.size() : size - 1;
  std::memcpy(buffer, text.data(), length);
  buffer[length] = '\0';
}

}  // namespace nullvane
