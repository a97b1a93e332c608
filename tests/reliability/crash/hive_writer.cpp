// Saves the hive again and again, as fast as it can: one save per number n,
// each writing every value of its key in one go (a name-and-number pair per
// value, so a reader can tell whether it sees one save whole). After each
// save it prints n, and "> n" just before it, so whoever kills it can tell
// whether the kill came inside a save.
//
//   nullvane-hive-writer HIVE KEY [VALUES [PAUSE_MS]]
//
// PAUSE_MS between saves leaves room for another writer: locks are not
// handed out in turn, and a writer that never pauses can starve the next.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/hive/hive.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s HIVE KEY [VALUES]\n", argv[0]);
    return 2;
  }
  nullvane::HiveRegistry hive(argv[1]);
  const std::string key = argv[2];
  const int count = argc > 3 ? std::atoi(argv[3]) : 64;
  const int pauseMs = argc > 4 ? std::atoi(argv[4]) : 0;
  for (uint32_t n = 1;; ++n) {
    std::vector<std::pair<std::string, nullvane::RegistryValue>> values;
    values.emplace_back("Saved", nullvane::RegistryValue{n});
    for (int i = 0; i < count; ++i) {
      // Long texts, so that a save is many blocks and a kill can cut one.
      values.emplace_back("Text" + std::to_string(i),
                          nullvane::RegistryValue{std::to_string(n) + ":" + std::string(200, static_cast<char>('a' + i % 26))});
    }
    std::printf("> %u\n", n);
    std::fflush(stdout);
    if (!hive.writeValues(key, values)) {
      std::fprintf(stderr, "save %u failed\n", n);
      return 1;
    }
    std::printf("%u\n", n);
    std::fflush(stdout);
    if (pauseMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }
}
