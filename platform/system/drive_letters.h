#pragma once
// Which letter each volume gets. Kept free of devices so the rules can be
// tested on plain tables:
//
//   C: the volume mounted at "/";
//   an attached image keeps the letter it was attached under;
//   A: and B: the floppy devices;
//   every other volume the letter it had before when that is free, else
//   the first free letter from D: that no absent volume remembers, else the
//   free letter whose absent volume was used the longest time ago (that
//   record gives way), else the first free one from D:.

#include <cstdint>
#include <map>
#include <optional>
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

// When each remembered letter's volume was last seen or let go, in seconds
// since the epoch; a letter missing here counts as used the longest ago.
using LetterLastUsed = std::map<char, int64_t>;

// A letter given to a volume other than the one remembered for it: the
// record of `formerKey` gave way because no other letter was left.
struct LetterReclaim {
  char letter = 0;
  std::string formerKey;
  std::string newKey;
  bool operator==(const LetterReclaim&) const = default;
};

struct LetterPlan {
  std::vector<char> letters;  // one per candidate, 0 for none
  std::vector<LetterReclaim> reclaimed;
};

LetterPlan planDriveLetters(const std::vector<LetterCandidate>& candidates,
                            const std::map<char, std::string>& remembered, const LetterLastUsed& lastUsed);

// The letter for one volume that has none yet (an image being attached):
// its own remembered letter when `isFree` says it is, else the rule above
// from `first` on. `reclaimed` is set when an absent volume's record gives way.
template <typename IsFree>
char chooseNewLetter(const std::string& key, char first, IsFree isFree, const std::map<char, std::string>& remembered,
                     const LetterLastUsed& lastUsed, std::optional<LetterReclaim>* reclaimed);

// 'A'..'Z' for a letter in either case, else 0.
char normalizeDriveLetter(char letter);

template <typename IsFree>
char chooseNewLetter(const std::string& key, char first, IsFree isFree, const std::map<char, std::string>& remembered,
                     const LetterLastUsed& lastUsed, std::optional<LetterReclaim>* reclaimed) {
  for (const auto& [letter, holder] : remembered) {
    const char own = normalizeDriveLetter(letter);
    if (holder == key && own >= first && isFree(own)) return own;
  }
  auto heldByOther = [&](char l) {
    for (const auto& [letter, holder] : remembered)
      if (normalizeDriveLetter(letter) == l && holder != key) return true;
    return false;
  };
  for (char l = first; l <= 'Z'; ++l)
    if (isFree(l) && !heldByOther(l)) return l;
  // Every free letter stands for an absent volume: the one unused the
  // longest gives way (the lowest letter among equals).
  char oldest = 0;
  int64_t oldestTime = 0;
  for (char l = first; l <= 'Z'; ++l) {
    if (!isFree(l)) continue;
    const auto it = lastUsed.find(l);
    const int64_t when = it == lastUsed.end() ? 0 : it->second;
    if (oldest == 0 || when < oldestTime) {
      oldest = l;
      oldestTime = when;
    }
  }
  if (oldest != 0 && reclaimed != nullptr) {
    for (const auto& [letter, holder] : remembered)
      if (normalizeDriveLetter(letter) == oldest) *reclaimed = LetterReclaim{oldest, holder, key};
  }
  return oldest;
}

}  // namespace nullvane
