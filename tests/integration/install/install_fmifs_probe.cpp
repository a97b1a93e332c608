// install_fmifs_probe LIBRARY: loads the format library by its path, calls
// FormatEx with a root it refuses before looking up any drive (the call
// still prepares the library's environment, the udisks2 broker of a user
// included), and prints what the process has mapped (/proc/self/maps).
// Exit status: 0 done, 2 bad usage, 3 the library or its entry point could
// not be loaded.

#include <dlfcn.h>

#include <cstdio>
#include <fstream>
#include <iostream>

#include "platform/fmifs/fmifs.h"

namespace {

uint8_t ignoreCallback(uint32_t, uint32_t, void*) { return 1; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: install_fmifs_probe LIBRARY\n", stderr);
    return 2;
  }
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!library) {
    std::fprintf(stderr, "%s\n", dlerror());
    return 3;
  }
  auto formatEx = reinterpret_cast<FormatExProc>(dlsym(library, kFormatExSymbol));
  if (!formatEx) return 3;
  formatEx("not a drive root", kFmifsMediaFixed, "FAT", "", 1, 0, ignoreCallback);
  std::ifstream maps("/proc/self/maps");
  std::cout << maps.rdbuf();
  return 0;
}
