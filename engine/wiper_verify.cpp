// The wipe job's side of the read-back of the last pass: handing runs to the
// verifier and telling the user what it found.

#include <cstring>
#include <string>

#include "engine/verify_pass.h"
#include "engine/wiper_u.h"
#include "platform/core/errno_text.h"

namespace nullvane {

namespace {

// Past this many warning lines of one job the ranges are only counted: a
// dying device would otherwise bury the log.
constexpr int kVerifyLinesShown = 16;


}  // namespace

// A read-back that throws ends the verification, not the fill: the rest of
// the free space is still erased, only no longer checked.
void TNullvaner::VerifyRun(FillFile& file, uint64_t from, uint64_t to) {
  if (!verifier_ || verifyBroken_) return;
  verifyBroken_ = !Step(WipeShortfall::ReadBack, "Verifying",
                        [&] { ReportVerifyProblems(verifier_->written(file, from, to)); });
}

void TNullvaner::lastPassWritten(FillFile& file, uint64_t from, uint64_t to) {
  if (!verifier_ || verifyBroken_) return;
  verifyBroken_ = !Step(WipeShortfall::ReadBack, "Verifying",
                        [&] { ReportVerifyProblems(verifier_->writing(file, from, to)); });
}

void TNullvaner::VerifyFileEnd(FillFile& file) {
  if (!verifier_ || verifyBroken_) return;
  verifyBroken_ = !Step(WipeShortfall::ReadBack, "Verifying", [&] { ReportVerifyProblems(verifier_->finishFile(file)); });
}

void TNullvaner::ReportVerifyProblems(const std::vector<VerifyProblem>& problems) {
  const std::string where = std::string(kScratchDir) + "\\" + currentFill_;
  for (const VerifyProblem& problem : problems) {
    ++verifyLinesLogged_;
    if (verifyLinesLogged_ > kVerifyLinesShown) {
      if (verifyLinesLogged_ == kVerifyLinesShown + 1) {
        Fail(WipeShortfall::ReadBack, "Verifying drive " + FDriveText + ": more ranges failed; the total below counts them.");
      }
      continue;
    }
    // Where the device holds the range is what a user can check with any
    // tool; the place in the fill file is what the log of the fill names.
    const std::string inFile = "offset " + std::to_string(problem.offset) + " of " + FRootPath + where;
    const std::string range =
        std::to_string(problem.count) + " bytes at " +
        (problem.deviceOffset ? "offset " + std::to_string(*problem.deviceOffset) + " of the drive (" + inFile + ")"
                              : inFile);
    if (problem.kind == VerifyProblem::Kind::Differs) {
      Fail(WipeShortfall::ReadBack,
           "Verifying drive " + FDriveText + " failed: " + range + " read back other than the last pass wrote.");
    } else {
      Fail(WipeShortfall::ReadBack, "Verifying drive " + FDriveText + " failed: " + range +
                                        " could not be read back (" + errnoText(problem.error) + ").");
    }
  }
}

void TNullvaner::LogVerifyTotals() {
  if (!FVerifyLastPass) return;
  const VerifyTotals totals = verifier_ ? verifier_->totals() : VerifyTotals{};
  outcome_->bytesVerified = totals.verified;
  outcome_->bytesDiffering = totals.differing;
  outcome_->bytesUnreadable = totals.unreadable;
  std::string line = "Verified " + std::to_string(totals.verified) + " bytes of drive " + FDriveText;
  if (verifyBroken_) line += " before an internal error ended the read-back";
  if (totals.differing == 0 && totals.unreadable == 0 && !verifyBroken_) {
    Log(line + " against the last pass; all matched.");
    return;
  }
  line += " against the last pass; " + std::to_string(totals.differing) + " bytes differed";
  if (totals.unreadable > 0) line += ", " + std::to_string(totals.unreadable) + " bytes could not be read back";
  Fail(WipeShortfall::ReadBack, line + ".");
}

}  // namespace nullvane
