/*
 * Gives each candidate volume a drive letter, or 0 when none is left. The planner runs passes from
 * the strongest claim to the weakest: system root, pinned letter, floppy, remembered letter, new
 * letter. All passes share one table of used letters and skip volumes already served, so their
 * order decides who wins a contested letter.
 */
#include "platform/system/drive_letters.h"

#include <array>

#include "platform/core/ascii_case.h"

namespace nullvane {

// Maps 'd' to 'D' and anything outside A to Z, such as '3', to 0, which means "no letter"
// throughout.
char normalizeDriveLetter(char letter) {
  letter = asciiUpper(letter);
  return (letter >= 'A' && letter <= 'Z') ? letter : 0;
}

std::vector<char> assignDriveLetters(const std::vector<LetterCandidate>& candidates,
                                     const std::map<char, std::string>& remembered) {
  return planDriveLetters(candidates, remembered, {}).letters;
}

LetterPlan planDriveLetters(const std::vector<LetterCandidate>& candidates,
                            const std::map<char, std::string>& remembered, const LetterLastUsed& lastUsed) {
  LetterPlan plan;
  std::vector<char>& letters = plan.letters;
  letters.assign(candidates.size(), 0);
  std::array<bool, 26> used{};
  // The range test also protects the array index, so a 0 letter is simply not free. `take` does no
  // such check and must follow a successful `isFree`.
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
    // The system root and pinned volumes get their letters another way, so a remembered letter of
    // theirs is not held back.
    for (const auto& c : candidates) present = present || (!c.systemRoot && c.pinned == 0 && c.key == key);
    rememberedForPresent[normalizeDriveLetter(letter)] = present;
  }
  auto rememberedLetterOf = [&](const std::string& key) -> char {
    // The map is ordered, so a key remembered under several letters gets the lowest.
    for (const auto& [letter, holder] : remembered) {
      if (holder == key) return normalizeDriveLetter(letter);
    }
    return 0;
  };
  // Never a letter a volume that is here now claims.
  auto freeForNew = [&](char l) {
    if (!isFree(l)) return false;
    const auto present = rememberedForPresent.find(l);
    return present == rememberedForPresent.end() || !present->second;
  };

  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].systemRoot && isFree('C')) take(i, 'C');
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    const char pinned = normalizeDriveLetter(candidates[i].pinned);
    if (letters[i] == 0 && pinned && isFree(pinned)) take(i, pinned);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    // A third floppy finds A and B taken and falls through to the later passes.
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
    // C is not given back from memory, and A or B only to a floppy.
    if (own && own != 'C' && isFree(own) && (own >= 'D' || candidates[i].floppy)) take(i, own);
  }
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (letters[i] != 0) continue;
    std::optional<LetterReclaim> reclaim;
    char l = chooseNewLetter(candidates[i].key, 'D', freeForNew, remembered, lastUsed, &reclaim);
    if (l == 0) {
      // Returning volumes have had their turn, so a letter still free may now be used even if it
      // was held back.
      for (char f = 'D'; f <= 'Z' && l == 0; ++f)
        if (isFree(f)) l = f;
    }
    if (l == 0) continue;
    take(i, l);
    // The fallback may have picked another letter; only a reclaim that was really used is
    // reported.
    if (reclaim && reclaim->letter == l) plan.reclaimed.push_back(*reclaim);
  }
  return plan;
}

}  // namespace nullvane
