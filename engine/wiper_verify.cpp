// The wipe job's side of the read-back of the last pass: handing runs to the
// verifier and telling the user what it found.

#include <cstring>
#include <string>

#include "engine/verify_pass.h"
#include "engine/wiper_u.h"
#include "platform/core/empty_mft_record.h"
#include "platform/core/errno_text.h"
#include "platform/core/le_fields.h"
#include "platform/core/medium_reader.h"
#include "platform/core/unused_areas.h"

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

// What the job wrote outside the fill files, read back from the medium past
// the volume's caches: the last pass over reserved sectors, metadata tails
// and the sectors outside every cluster, zeros over the tables' and root
// directory's slack, empty records over unused MFT records. The boot code
// is the format's, and the free clusters were read back with the fill.
void TNullvaner::VerifyUnusedAreas() {
  if (!FVerifyLastPass || !files_->reachesUnusedAreas()) return;
  auto areas = files_->unusedAreas();
  const std::string path = files_->mediumPath();
  int error = 0;
  std::unique_ptr<MediumReader> medium = areas && !path.empty() ? MediumReader::open(path, &error) : nullptr;
  if (!medium) {
    Fail(WipeShortfall::ReadBack, "Verifying drive " + FDriveText +
                                      " failed: the areas of its file system outside the free space could not be read back (" +
                                      (areas ? errnoText(error != 0 ? error : ENODEV) : FailureReasonText(0)) + ").");
    return;
  }
  const PatternByPosition pattern(lastPass_.data(), erasedBlock_);
  std::vector<uint8_t> buffer(pattern.span() + 2 * MediumReader::kAlignment);
  const std::vector<uint8_t> zeros(pattern.span(), 0);
  const auto checked = [](const UnusedArea& area) {
    return area.kind != UnusedAreaKind::FreeClusters && wipedContent(area.kind) != WipedContent::FormatterCode;
  };
  // The read-back is a phase of the job with its own figures, area by area.
  WipeStatus status{WipePhase::Verifying};
  for (const UnusedArea& area : *areas)
    if (checked(area)) status.bytesTotal += static_cast<int64_t>(area.length);
  ShowStatus(status);
  for (const UnusedArea& area : *areas) {
    const WipedContent content = wipedContent(area.kind);
    if (!checked(area)) continue;
    if (status.bytesDone > 0) ShowStatus(status);
    status.bytesDone += static_cast<int64_t>(area.length);
    if (const int r = medium->syncRange(area.offset, area.length); r != 0) {
      unusedAreasUnreadable_ += area.length;
      Fail(WipeShortfall::ReadBack, "Verifying drive " + FDriveText + " failed: " + std::to_string(area.length) +
                                        " bytes at offset " + std::to_string(area.offset) + " of the drive (" +
                                        unusedAreaKindName(area.kind) + ") could not be read back (" + errnoText(-r) + ").");
      continue;
    }
    // Records are judged whole: a read of a mebibyte ends between two.
    const size_t step = pattern.span();
    uint64_t differing = 0;
    std::optional<uint64_t> firstDiffering;
    for (uint64_t done = 0; done < area.length;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(step, area.length - done));
      const int64_t at = medium->read(area.offset + done, n, buffer.data());
      if (at < 0) {
        unusedAreasUnreadable_ += area.length - done;
        Fail(WipeShortfall::ReadBack, "Verifying drive " + FDriveText + " failed: " +
                                          std::to_string(area.length - done) + " bytes at offset " +
                                          std::to_string(area.offset + done) + " of the drive (" +
                                          unusedAreaKindName(area.kind) + ") could not be read back (" +
                                          errnoText(static_cast<int>(-at)) + ").");
        break;
      }
      const uint8_t* got = buffer.data() + at;
      uint64_t bad = 0;
      if (content == WipedContent::EmptyMftRecord) {
        // Each record says its size; one that does not is no empty record.
        for (size_t r = 0; r < n;) {
          const LeFields header(got + r, n - r);
          const size_t record = header.holds(0x1C, 4) ? header.u32(0x1C) : 0;  // bytes_allocated
          if (record < kRecordSector || record % kRecordSector != 0 || record > n - r) {
            bad += n - r;
            break;
          }
          if (!isEmptyMftRecord(got + r, record)) {
            if (!firstDiffering) firstDiffering = area.offset + done + r;
            bad += record;
          }
          r += record;
        }
      } else {
        const uint8_t* want = content == WipedContent::Zeros ? zeros.data() : pattern.at(area.offset + done);
        for (size_t i = 0; i < n; ++i) {
          if (got[i] == want[i]) continue;
          if (!firstDiffering) firstDiffering = area.offset + done + i;
          ++bad;
        }
      }
      if (bad > 0 && !firstDiffering) firstDiffering = area.offset + done;
      differing += bad;
      unusedAreasVerified_ += n;
      done += n;
    }
    if (differing > 0) {
      unusedAreasDiffering_ += differing;
      Fail(WipeShortfall::ReadBack, "Verifying drive " + FDriveText + " failed: " + std::to_string(differing) +
                                        " bytes of the " + std::to_string(area.length) + " at offset " +
                                        std::to_string(area.offset) + " of the drive (" + unusedAreaKindName(area.kind) +
                                        ", first at offset " + std::to_string(*firstDiffering) +
                                        ") read back other than the wipe wrote.");
    }
  }
  ShowStatus(status);
}

void TNullvaner::LogVerifyTotals() {
  if (!FVerifyLastPass) return;
  VerifyTotals totals = verifier_ ? verifier_->totals() : VerifyTotals{};
  totals.verified += unusedAreasVerified_;
  totals.differing += unusedAreasDiffering_;
  totals.unreadable += unusedAreasUnreadable_;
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
