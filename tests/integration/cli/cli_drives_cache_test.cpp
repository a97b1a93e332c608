// `drives` over many image drives with the probe cache emptied gives the
// same rows, text and JSON, as with the cache kept: the volumes read side by
// side and the facts saved once at the end of the listing must tell exactly
// what reading them one by one did.

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/integration/cli/cli_fixture.h"

namespace nullvane::test {
namespace {

namespace fs = std::filesystem;

struct CacheImage {
  const char* name;
  int mib;
  std::vector<std::string> mkfs;  // the command before the image's path; empty: left unformatted
  const char* fileSystem;         // as the listing names it
  const char* label;
};

const std::vector<CacheImage>& cacheImages() {
  static const std::vector<CacheImage> images = {
      {"fat12.img", 4, {"mkfs.fat", "-F", "12", "-n", "TWELVE"}, "FAT", "TWELVE"},
      {"fat16.img", 32, {"mkfs.fat", "-F", "16", "-n", "SIXTEEN"}, "FAT", "SIXTEEN"},
      // 64 MiB and more: libblkid looks for ZFS labels too.
      {"fat32.img", 64, {"mkfs.fat", "-F", "32", "-n", "THIRTYTWO"}, "FAT32", "THIRTYTWO"},
      {"ntfs.img", 64, {"mkntfs", "-Q", "-F", "-L", "NEWTECH"}, "NTFS", "NEWTECH"},
      {"ntfs-small.img", 8, {"mkntfs", "-Q", "-F", "-L", "SMALL"}, "NTFS", "SMALL"},
      {"empty.img", 16, {}, "-", ""},
  };
  return images;
}

class CliDrivesCache : public CliFixture {
 protected:
  CliDrivesCache() : cacheHome_("XDG_CACHE_HOME", (temp_.path() / "cache").string()) {}

  fs::path factsFile() const { return temp_.path() / "cache" / "nullvane" / "volume-facts"; }

  // The listing's lines of this test's images, in letter order.
  std::string ownLines(const std::string& listing) const {
    std::string lines, line;
    std::istringstream in(listing);
    while (std::getline(in, line)) {
      if (line.find(temp_.path().string()) != std::string::npos) lines += line + '\n';
    }
    return lines;
  }

  // The JSON objects of this test's images, in letter order.
  std::string ownObjects(const std::string& json) const {
    std::string objects;
    const std::string source = "\"source\": \"" + temp_.path().string();
    for (size_t at = json.find(source); at != std::string::npos; at = json.find(source, at + 1)) {
      const size_t open = json.rfind('{', at);
      const size_t close = json.find('}', at);
      if (open == std::string::npos || close == std::string::npos) return "(unparsable) " + json;
      objects += json.substr(open, close - open + 1) + '\n';
    }
    return objects;
  }

  ScopedEnv cacheHome_;
};

TEST_F(CliDrivesCache, AColdListingOfManyImagesGivesTheRowsOfAWarmOne) {
  NULLVANE_REQUIRE_TOOL("mkfs.fat");
  NULLVANE_REQUIRE_TOOL("mkntfs");
  // Two of each, so several of every kind are read at once.
  std::vector<std::pair<std::string, const CacheImage*>> attached;
  for (int copy = 0; copy < 2; ++copy) {
    for (const CacheImage& c : cacheImages()) {
      const std::string image = (temp_.path() / (std::to_string(copy) + "-" + c.name)).string();
      makeSparseFile(image, static_cast<uint64_t>(c.mib) << 20);
      if (!c.mkfs.empty()) {
        std::vector<std::string> command = c.mkfs;
        command.push_back(image);
        const CommandResult made = runCommand(command);
        ASSERT_EQ(made.exitCode, 0) << made.output;
      }
      const std::string letter = attachImage(image);
      ASSERT_FALSE(letter.empty());
      attached.emplace_back(letter, &c);
    }
  }

  fs::remove_all(temp_.path() / "cache");
  const CommandResult coldText = cli({"drives"});
  ASSERT_EQ(coldText.exitCode, 0) << coldText.output;
  ASSERT_TRUE(fs::exists(factsFile())) << "the cold listing keeps what it read";
  const CommandResult warmText = cli({"drives"});
  ASSERT_EQ(warmText.exitCode, 0) << warmText.output;
  fs::remove_all(temp_.path() / "cache");
  const CommandResult coldJson = cli({"drives", "--json"});
  ASSERT_EQ(coldJson.exitCode, 0) << coldJson.output;
  const CommandResult warmJson = cli({"drives", "--json"});
  ASSERT_EQ(warmJson.exitCode, 0) << warmJson.output;

  EXPECT_EQ(ownLines(coldText.output), ownLines(warmText.output));
  EXPECT_EQ(ownObjects(coldJson.output), ownObjects(warmJson.output));
  // What a listing of each image on its own says, with nothing kept from one
  // run to the next (the cache folder cannot be made): read one at a time.
  const fs::path noCache = temp_.path() / "not-a-folder";
  std::ofstream(noCache) << "in the cache folder's way\n";
  for (size_t i = 0; i < attached.size(); ++i) {
    const auto& [letter, c] = attached[i];
    SCOPED_TRACE(c->name);
    const fs::path alone = temp_.path() / ("alone-" + std::to_string(i));
    ScopedEnv config("XDG_CONFIG_HOME", alone.string());
    ScopedEnv cache("XDG_CACHE_HOME", noCache.string());
    const std::string image = (temp_.path() / (std::to_string(i / cacheImages().size()) + "-" + c->name)).string();
    const std::string aloneLetter = attachImage(image);
    ASSERT_FALSE(aloneLetter.empty());
    const CommandResult text = cli({"drives"});
    const CommandResult json = cli({"drives", "--json"});
    ASSERT_EQ(text.exitCode, 0) << text.output;
    ASSERT_EQ(json.exitCode, 0) << json.output;
    // The row past its letter, and the JSON object past its letter field.
    EXPECT_EQ(listingLine(text.output, aloneLetter[0]).substr(2), listingLine(coldText.output, letter[0]).substr(2));
    auto objectOf = [](const std::string& listing, const std::string& l) {
      const std::string field = "\"letter\": \"" + l + "\"";
      const size_t at = listing.find(field);
      return at == std::string::npos ? std::string() : listing.substr(at + field.size(), listing.find('}', at) - at - field.size());
    };
    EXPECT_EQ(objectOf(json.output, aloneLetter), objectOf(coldJson.output, letter));
    EXPECT_FALSE(objectOf(json.output, aloneLetter).empty()) << json.output;
  }
  // And the rows are right, not only alike: each image's file system and
  // label as mkfs made them, and a free space where there is a file system.
  for (const auto& [letter, c] : attached) {
    SCOPED_TRACE(c->name);
    const std::string line = listingLine(coldText.output, letter[0]);
    std::istringstream fields(line);
    std::string drive, type, fileSystem, label;
    fields >> drive >> type >> fileSystem;
    EXPECT_EQ(fileSystem, c->fileSystem) << line;
    if (c->label[0]) {
      fields >> label;
      EXPECT_EQ(label, c->label) << line;
    }
    const std::string object = [&] {
      const size_t at = coldJson.output.find("\"letter\": \"" + letter + "\"");
      return at == std::string::npos ? std::string() : coldJson.output.substr(at, coldJson.output.find('}', at) - at);
    }();
    ASSERT_FALSE(object.empty()) << coldJson.output;
    const bool formatted = !c->mkfs.empty();
    EXPECT_EQ(object.find("\"free_bytes\": null") == std::string::npos, formatted) << object;
    EXPECT_EQ(object.find("\"file_system\": null") == std::string::npos, formatted) << object;
  }
}

}  // namespace
}  // namespace nullvane::test
