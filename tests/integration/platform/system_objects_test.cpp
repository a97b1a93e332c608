// The process-wide hive and drive table: created on first use, at the
// user's config directory, and the same objects every time after.

#include <filesystem>

#include <gtest/gtest.h>

#include "platform/system/system_platform.h"
#include "tests/support/test_support.h"

namespace nullvane {
namespace {

namespace fs = std::filesystem;

TEST(SystemObjects, CreatedOnFirstUseInTheUsersConfigDirectory) {
  test::TempDir config;
  test::TempDir images;
  test::ScopedEnv xdg("XDG_CONFIG_HOME", config.path().string());
  HiveRegistry& hive = systemHive();
  EXPECT_EQ(&hive, &systemHive());
  DriveTable& table = systemDrives();
  EXPECT_EQ(&table, &systemDrives());

  // The table keeps its attachments in that very hive, at the default path.
  const fs::path image = images / "one.img";
  test::makeSparseFile(image, 1 << 20);
  std::string error;
  const char letter = table.attachImage(image.string(), 0, ImageKind::Removable, &error);
  ASSERT_NE(letter, 0) << error;
  const fs::path hivePath = config / "Nullvane" / "registry.reg";
  EXPECT_EQ(HiveRegistry::defaultPath(), hivePath.string());
  ASSERT_TRUE(fs::exists(hivePath));
  EXPECT_TRUE(HiveRegistry(hivePath.string()).valueExists("Software\\Nullvane\\Drives\\Images", std::string(1, letter)));
  EXPECT_TRUE(table.detachImage(letter, &error)) << error;
}

}  // namespace
}  // namespace nullvane
