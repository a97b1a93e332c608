#include "platform/system/drive_letters.h"

#include <array>

#include "platform/core/ascii_case.h"

namespace nullvane {

char normalizeDriveLetter(char letter) {
  letter = asciiUpper(letter);
  return (letter >= 'A' && letter <= 'Z') ? letter : 0;
}

std::vector<char> assignDriveLetters(const std::vector<LetterCandidate>& candidates,
                                     const std::map<char, std::string>& remembered) {
  std::vector<char> letters(candidates.size(), 0);
  std::array<bool, 26> used{};
  auto isFree = [&](char l) { return l >= 'A' && l <= 'Z' && !used[static_cast<size_t>(l - 'A')]; };
  auto take = [&](size_t i, char l) {
    letters[i] = l;
    used[static_cast<size_t>(l - 'A')] = true;
  };

  // A letter remembered for a volume that is here now is that volume's claim;
  // one remembered for an absent volume is only avoided when possible.
  std::map<char, bool> rememberedForPresent;
  for (const auto& [letter, key] : remembered) {
    bool present = false;
    for (const auto& c : candidates) present = present || (!c.systemRoot && c.pinned == 0 && c.key == key);
    rememberedForPresent[letter] = present;
  }
  auto rememberedLetterOf = [&](const std::string& key) -> char {
    for (const auto& [letter, holder] : remembered) {
      if (holder == key) return normalizeDriveLetter(letter);
    }
    return 0;
  };
  auto firstGeneral = [&](const std::string& key) -> char {
    for (char l = 'D'; l <= 'Z'; ++l) {
      if (!isFree(l)) continue;
      auto it = remembered.find(l);
      const bool heldByOther = it != remembered.end() && it->second != key;
      if (!heldByOther) return l;
    }
    for (char l = 'D'; l <= 'Z'; ++l) {
      if (!isFree(l)) continue;
      // Never take a letter a volume that is here now will claim below.
      auto present = rememberedForPresent.find(l);
      if (present != rememberedForPresent.end() && present->second) continue;
      return l;
    }
    for (char l = 'D'; l <= 'Z'; ++l) {
      if (isFree(l)) return l;
    }
    return 0;
  };

  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].systemRoot && isFree('C')) take(i, 'C');
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const char pinned = normalizeDriveLetter(candidates[i].pinned);
    if (letters[i] == 0 && pinned && isFree(pinned)) take(i, pinned);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (letters[i] != 0 || !candidates[i].floppy) continue;
    if (isFree('A')) {
      take(i, 'A');
    } else if (isFree('B')) {
      take(i, 'B');
    }
  }
  // Volumes coming back to their own letter go before any that need a new one.
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (letters[i] != 0) continue;
    const char own = rememberedLetterOf(candidates[i].key);
    if (own && own != 'C' && isFree(own) && (own >= 'D' || candidates[i].floppy)) take(i, own);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (letters[i] != 0) continue;
    if (const char l = firstGeneral(candidates[i].key)) take(i, l);
  }
  return letters;
}

}  // namespace nullvane
