#pragma once
// Which letter each volume gets. Kept free of devices so the rules can be
// tested on plain tables:
//
//   C: the volume mounted at "/";
//   an attached image keeps the letter it was attached under;
//   A: and B: the floppy devices;
//   every other volume the letter it had before when that is free, else
//   the first free letter from D: that no absent volume remembers, else the
//   first free one from D:.

#include <map>
#include <string>
#include <vector>

namespace nullvane {

struct LetterCandidate {
  std::string key;          // stable name: image path or /dev/disk/by-* link
  char pinned = 0;          // the letter an attached image was given; 0 for none
  bool systemRoot = false;  // mounted at "/"
  bool floppy = false;
};

// `remembered` maps a letter to the key that held it last. Returns one letter
// per candidate, 0 when none is left (26 letters are all there is).
std::vector<char> assignDriveLetters(const std::vector<LetterCandidate>& candidates,
                                     const std::map<char, std::string>& remembered);

// 'A'..'Z' for a letter in either case, else 0.
char normalizeDriveLetter(char letter);

}  // namespace nullvane
