#include <gtest/gtest.h>

#include <limits>

#include "tests/unit/viewer/viewer_fakes.h"
#include "viewer/core/cluster_navigation.h"
#include "viewer/core/plain_viewer.h"

namespace nullvane::viewer {
namespace {

constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
constexpr int32_t kMin = std::numeric_limits<int32_t>::min();

TEST(SpinClamp, DifferentBoundsClampEqualBoundsAcceptAnything) {
  struct Case {
    int64_t requested;
    int32_t min, max, result;
  };
  const std::vector<Case> cases = {
      {5, 0, 10, 5},   {-1, 0, 10, 0},  {11, 0, 10, 10},   {0, 0, 10, 0},      {10, 0, 10, 10},
      {-1, 0, 0, -1},  {12345, 0, 0, 12345}, {kMin, 0, 0, kMin}, {-7, 3, 3, -7}, {99, 5, 1, 1}, {-9, 5, 1, 5},
      {int64_t{kMax} + 5, 0, 0, kMax}, {int64_t{kMin} - 5, 0, 0, kMin},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spinClamp(c.requested, c.min, c.max), c.result)
        << c.requested << " in [" << c.min << "," << c.max << "]";
  }
}

TEST(GoToText, FormsAcceptedAndRefused) {
  struct Case {
    std::string text;
    std::optional<int64_t> value;
  };
  const std::vector<Case> cases = {
      {"42", 42},
      {"  42", 42},
      {"42 ", std::nullopt},
      {"abc", std::nullopt},
      {"$10", 16},
      {"x10", 16},
      {"X10", 16},
      {"0x10", 16},
      {"0X1f", 31},
      {"$aBc", 0xABC},
      {"-1", -1},
      {"+7", 7},
      {"-$10", -16},
      {" -0x10", -16},
      {"4294967296", 4294967296LL},
      {"9223372036854775807", std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"$10000000000000000", std::nullopt},
      {"007", 7},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"x", std::nullopt},
      {"0", 0},
      {"1e3", std::nullopt},
      {"12a", std::nullopt},
      {"\t5", std::nullopt},
      {"- 5", std::nullopt},
      {"--5", std::nullopt},
      {"5\n", std::nullopt},
      {"0x-5", std::nullopt},
      {std::string("4\0" "2", 3), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parseGoToText(c.text), c.value) << "'" << c.text << "'";
}

TEST(GoToText, LowThirtyTwoBitsAsSigned) {
  const std::vector<std::pair<int64_t, int32_t>> cases = {
      {0, 0}, {42, 42}, {4294967296LL, 0}, {4294967297LL, 1}, {4294967295LL, -1},
      {2147483648LL, kMin}, {-1, -1}, {-4294967296LL, 0}, {std::numeric_limits<int64_t>::min(), 0},
  };
  for (const auto& [value, low] : cases) EXPECT_EQ(lowSigned32(value), low) << value;
}

// A viewer over in-memory volumes whose sectors carry their own numbers.
class Navigation : public ::testing::Test {
 protected:
  void SetUp() override {
    // D: FAT with the size in the 32-bit count: bound 1000, 935 counted clusters.
    source.add('D', {test::stampedFatVolume(1000, false), "", VolumeInformation{"DATA", 0x1234, "FAT"}});
    // E: FAT12-like, size only in the 16-bit count: bound 0, no bound at all.
    source.add('E', {test::stampedFatVolume(1000, true), "", VolumeInformation{"", 0x5678, "FAT"}});
    // F: NTFS whose bound equals its cluster count (1000 sectors counted, 800 present).
    source.add('F', {test::stampedNtfsVolume(800, 1000, 1), "", VolumeInformation{"", 0x9ABC, "NTFS"}});
    // G: a volume the viewer knows no boot sector for.
    source.add('G', {std::vector<uint8_t>(64 * 512, 0x11), "", VolumeInformation{"", 1, "ext4"}});
  }

  void expectShows(int32_t number, std::optional<uint32_t> stamp, const std::string& notice = {}) {
    EXPECT_EQ(viewer.clusterNumber(), number);
    EXPECT_EQ(viewer.notice(), notice);
    if (stamp) {
      EXPECT_FALSE(viewer.lastReadFailed());
      EXPECT_EQ(test::stampOf(viewer.contents()), stamp);
    } else {
      EXPECT_TRUE(viewer.lastReadFailed());
      EXPECT_TRUE(viewer.contents().empty());
    }
  }

  test::FakeVolumeSource source;
  test::RecordingRows rows;
  PlainClusterViewer viewer{source, rows};
};

TEST_F(Navigation, BindingSetsBoundAndShowsClusterZero) {
  viewer.bindDrive('D');
  EXPECT_EQ(viewer.boundLetter(), 'd');
  EXPECT_EQ(viewer.minValue(), 0);
  // The boot sector counts 1000 clusters; the bound is the last one's number.
  EXPECT_EQ(viewer.maxValue(), 999);
  EXPECT_EQ(viewer.scrollMax(), 999);
  // Up to the last cluster of the 1000 sectors, not only the 935 the data area counts.
  EXPECT_EQ(viewer.disk().TotalClusters(), 999);
  expectShows(0, 0);
  EXPECT_EQ(viewer.contents().size(), 512u);
}

TEST_F(Navigation, WithBound) {
  struct Step {
    std::string action;  // "prev", "next", "go:<text>", "scroll:<n>", "page:+1"/"page:-1"
    int32_t number;
    std::optional<uint32_t> stamp;
    std::string notice = {};
  };
  const std::string range = " is out of range: drive D: has clusters 0 to 999.";
  const std::vector<std::vector<Step>> scripts = {
      {{"prev", 0, 0, "Cluster -1" + range}},  // held at the bound's low end, and said
      {{"next", 1, 1}, {"next", 2, 2}, {"prev", 1, 1}},
      {{"go:42", 42, 42}, {"go:  42", 42, 42}, {"go:42 ", 42, 42}, {"go:abc", 42, 42}},
      {{"go:$10", 16, 16}, {"go:x11", 17, 17}, {"go:0x12", 18, 18}},
      {{"go:5", 5, 5}, {"go:-1", 5, 5, "Cluster -1" + range}, {"next", 6, 6}},
      {{"go:935", 935, 935}},             // past the data area: the sectors are there
      {{"go:936", 936, 936}},
      {{"go:999", 999, 999}},             // the count itself is read: the volume's last cluster
      {{"go:1000", 0, 0, "Cluster 1000" + range}},  // no wrap: the cluster shown stays
      {{"go:12", 12, 12}, {"go:99999", 12, 12, "Cluster 99999" + range}},
      {{"go:7", 7, 7}, {"go:4294967296", 7, 7, "Cluster 4294967296" + range}},
      {{"go:7", 7, 7}, {"go: 0x100000007", 7, 7, "Cluster 0x100000007" + range}, {"go:8", 8, 8}},
      {{"scroll:500", 500, 500}},
      {{"scroll:999", 999, 999}, {"next", 999, 999, "Cluster 1000" + range}},  // the bar's far end is the last
      {{"prev", 0, 0, "Cluster -1" + range}, {"next", 1, 1}},   // the next read takes the words away
      {{"page:+1", 999, 999}},            // 1024 clamps to the last cluster
      {{"scroll:900", 900, 900}, {"page:-1", 0, 0}},
  };
  for (const auto& script : scripts) {
    viewer.bindDrive('G');
    viewer.bindDrive('D');
    ASSERT_EQ(viewer.clusterNumber(), 0);
    for (const auto& step : script) {
      const std::string& a = step.action;
      if (a == "prev") viewer.previous();
      else if (a == "next") viewer.next();
      else if (a.rfind("go:", 0) == 0) viewer.goTo(a.substr(3));
      else if (a.rfind("scroll:", 0) == 0) viewer.scrollTo(std::stoi(a.substr(7)));
      else if (a == "page:+1") viewer.scrollBy(1024);
      else if (a == "page:-1") viewer.scrollBy(-1024);
      SCOPED_TRACE(a);
      expectShows(step.number, step.stamp, step.notice);
      EXPECT_EQ(viewer.scrollPosition(), step.number);
    }
  }
}

TEST_F(Navigation, NextAtTheBoundStaysAndAClusterPastTheEndShowsNothing) {
  viewer.bindDrive('F');
  EXPECT_EQ(viewer.maxValue(), 1000);
  EXPECT_EQ(viewer.disk().TotalClusters(), 1000);
  viewer.goTo("1000");
  expectShows(1000, std::nullopt);  // the image ends at 800
  viewer.clearReadLog();
  viewer.next();
  EXPECT_EQ(viewer.clusterNumber(), 1000);
  EXPECT_TRUE(viewer.readLog().empty()) << "a request that ends on the number shown reads nothing";
  viewer.goTo("799");
  expectShows(799, 799);  // the next readable cluster shows normally again
  viewer.scrollTo(1000);
  expectShows(1000, std::nullopt);
  EXPECT_EQ(viewer.scrollPosition(), 1000);
}

TEST_F(Navigation, WithoutBound) {
  struct Step {
    std::string action;
    int32_t number;
    std::optional<uint32_t> stamp;
    std::string notice = {};
  };
  // With equal bounds the spin control holds any number: the range is the
  // drive's own clusters, and nothing wraps from one end to the other.
  const std::string range = " is out of range: drive E: has clusters 0 to 999.";
  const std::vector<std::vector<Step>> scripts = {
      {{"prev", 0, 0, "Cluster -1" + range}},
      {{"go:936", 936, 936}},             // past the data area: the sectors are there
      {{"go:999", 999, 999}},             // the count itself is read
      {{"go:1000", 0, 0, "Cluster 1000" + range}},
      {{"go:3", 3, 3}, {"go:-5", 3, 3, "Cluster -5" + range}, {"prev", 2, 2}},
      {{"go:998", 998, 998}, {"next", 999, 999}, {"next", 999, 999, "Cluster 1000" + range}, {"prev", 998, 998}},
      {{"go:4294967296", 0, 0, "Cluster 4294967296" + range}},
      {{"go:4294967295", 0, 0, "Cluster 4294967295" + range}},  // not -1, not the last cluster
      {{"go:abc", 0, 0}},
      {{"go:2147483647", 0, 0, "Cluster 2147483647" + range}, {"prev", 0, 0, "Cluster -1" + range}},
  };
  for (const auto& script : scripts) {
    viewer.bindDrive('G');
    viewer.bindDrive('E');
    ASSERT_EQ(viewer.maxValue(), 0);
    ASSERT_EQ(viewer.minValue(), 0);
    for (const auto& step : script) {
      const std::string& a = step.action;
      if (a == "prev") viewer.previous();
      else if (a == "next") viewer.next();
      else if (a.rfind("go:", 0) == 0) viewer.goTo(a.substr(3));
      SCOPED_TRACE(a);
      expectShows(step.number, step.stamp, step.notice);
    }
  }
}

TEST_F(Navigation, OutOfRangeReadsOnlyTheClusterItGoesBackTo) {
  using R = PlainClusterViewer::ReadRecord;
  viewer.bindDrive('E');
  ASSERT_TRUE(viewer.goTo("999"));
  viewer.clearReadLog();
  viewer.next();  // 1000 is not read; 999 is read again once, not cluster 0
  EXPECT_EQ(viewer.readLog(), (std::vector<R>{{999, true}}));
  viewer.clearReadLog();
  EXPECT_FALSE(viewer.goTo("1000"));  // checked before any request: nothing read at all
  EXPECT_TRUE(viewer.readLog().empty());
  EXPECT_FALSE(viewer.notice().empty());
  EXPECT_TRUE(viewer.goTo("999"));  // already shown: nothing read, and the notice is gone
  EXPECT_TRUE(viewer.readLog().empty());
  EXPECT_EQ(viewer.notice(), "");
}

TEST_F(Navigation, ScrollBarMovesWithTheNumberAndIsHeldToItsRange) {
  viewer.bindDrive('D');
  viewer.goTo("300");
  EXPECT_EQ(viewer.scrollPosition(), 300);
  viewer.scrollBy(-1024);
  EXPECT_EQ(viewer.scrollPosition(), 0);
  expectShows(0, 0);
  // Without a bound the bar keeps the range of the drive before (here 0..0):
  // the number moves on while the bar stays put.
  viewer.bindDrive('E');
  viewer.goTo("55");
  EXPECT_EQ(viewer.scrollPosition(), 0);
  expectShows(55, 55);
}

TEST_F(Navigation, RefreshWithoutBoundKeepsTheBoundOfTheDriveBefore) {
  viewer.bindDrive('D');
  viewer.bindDrive('G');  // ext4: no boot sector rows, no bound
  EXPECT_EQ(viewer.maxValue(), 999);
  EXPECT_EQ(viewer.scrollMax(), 999);
  EXPECT_EQ(viewer.disk().ClusterSize(), 512u);
  EXPECT_EQ(viewer.disk().TotalClusters(), 64);
  viewer.goTo("63");
  EXPECT_EQ(viewer.contents(), std::vector<uint8_t>(512, 0x11));
  viewer.goTo("64");
  expectShows(64, std::nullopt);  // the count itself, past the end of a 64-sector device
  EXPECT_FALSE(viewer.goTo("65"));
  expectShows(64, std::nullopt, "Cluster 65 is out of range: drive G: has clusters 0 to 64.");
}

TEST_F(Navigation, BindingRule) {
  viewer.bindDrive('D');
  EXPECT_EQ(rows.clears, 1);
  viewer.goTo("12");
  viewer.clearReadLog();
  const int lookups = source.lookups();
  viewer.bindDrive('d');  // same letter, other case: nothing at all
  viewer.bindDrive('D');
  EXPECT_EQ(rows.clears, 1);
  EXPECT_EQ(source.lookups(), lookups);
  EXPECT_TRUE(viewer.readLog().empty());
  EXPECT_EQ(viewer.clusterNumber(), 12);
  viewer.bindDrive('E');
  EXPECT_EQ(rows.clears, 2);
  EXPECT_EQ(viewer.clusterNumber(), 0);
  viewer.bindDrive('3');
  viewer.bindDrive('\0');
  EXPECT_EQ(viewer.boundLetter(), 'e');
  EXPECT_EQ(rows.clears, 2);
}

TEST_F(Navigation, SuppressedRefreshTakesTheLetterOnly) {
  viewer.SuppressDriveChange = true;
  viewer.bindDrive('D');
  EXPECT_EQ(viewer.boundLetter(), 'd');
  EXPECT_EQ(rows.clears, 0);
  EXPECT_TRUE(viewer.readLog().empty());
  viewer.SuppressDriveChange = false;
  viewer.bindDrive('D');  // the letter is bound already: still nothing
  EXPECT_EQ(rows.clears, 0);
  viewer.bindDrive('E');
  EXPECT_EQ(rows.clears, 1);
}

TEST_F(Navigation, VanishedMediumAndUnknownLetter) {
  viewer.bindDrive('D');
  viewer.goTo("10");
  source.at('D').vanished = true;
  viewer.next();
  expectShows(11, std::nullopt);  // nothing counted: the number stays and the read says why
  EXPECT_FALSE(viewer.failureReason().empty());
  source.at('D').vanished = false;
  viewer.goTo("10");
  expectShows(10, 10);

  viewer.bindDrive('Q');  // names no drive; the bound of D: stays
  EXPECT_EQ(rows.rows.size(), 4u);
  EXPECT_EQ(rows.rows[3].first, "No disk present in this drive.");
  expectShows(0, std::nullopt);
  viewer.previous();
  expectShows(0, std::nullopt);
}

TEST_F(Navigation, NoMediumWithoutBoundKeepsMinusOneAndReadsNothing) {
  viewer.bindDrive('Q');
  EXPECT_EQ(viewer.maxValue(), 0);
  expectShows(0, std::nullopt);
  viewer.previous();  // nothing counted: -1 stays -1, and the component refuses it
  expectShows(-1, std::nullopt);
  viewer.bindDrive('D');
  expectShows(0, 0);
}

}  // namespace
}  // namespace nullvane::viewer
