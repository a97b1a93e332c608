// The fixture of the format service's tests: a service bound to a scripted
// format library and scripted volumes, recording every event it raises.
// Named (not file-local) so the tests of several files share one fixture.
#pragma once

#include "format/fmtchkdsk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "tests/unit/format/scripted_fmifs.h"

namespace nullvane::test::format_service {

using Events = std::vector<std::string>;

inline std::string info(const std::string& text) { return "I:" + text; }
inline std::string progress(int p) { return "P:" + std::to_string(p); }

class FormatServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script() = FmifsScript{};
    volumes.before['E'] = {VolumeInformation{"OLD STICK", 0x1234, "FAT32"}, 8'000'000'000, 7'000'000'000};
    volumes.after['E'] = {VolumeInformation{"BLANK DISK", 0x5678, "NTFS"}, 8'000'000'000, 7'900'000'000};
    bind(service);
  }

  void bind(TFmtChkDsk& s) {
    s.onProgressEvent = [this](int32_t p, bool& cancel) {
      EXPECT_FALSE(cancel) << "Cancel must be false on entry";
      events.push_back(progress(p));
      cancel = cancelProgress;
    };
    s.onInfoEvent = [this](const std::string& text, bool& cancel) {
      EXPECT_FALSE(cancel) << "Cancel must be false on entry";
      events.push_back(info(text));
      cancel = cancelInfo;
    };
  }

  bool format(const std::string& root = "E:\\", TFormatFileSys fs = ffNTFS, bool quick = false,
              int32_t cluster = 0, TFormatMedia media = fmHardDisk, const std::string& label = "Blank Disk") {
    return service.FormatDisk(root, media, fs, label, quick, cluster);
  }

  // The events raised while the library ran.
  Events libraryEvents() const {
    Events out;
    bool inside = false;
    for (const auto& e : events) {
      if (e == info("E:\\ Checking New Drive Format")) break;
      if (inside) out.push_back(e);
      if (e == info("E:\\ Starting to Format Drive")) inside = true;
    }
    return out;
  }

  ScriptedLinker linker;
  FmifsLoader loader{linker, kFmifsLibraryName};
  ScriptedVolumes volumes;
  TFmtChkDsk service{loader, volumes};
  Events events;
  bool cancelProgress = false;
  bool cancelInfo = false;
};

}  // namespace nullvane::test::format_service
