// The one reader: regular files only, never blocking on a FIFO or device,
// refusing huge files before reading them.

#include "files/BoundedRead.h"
#include "files/FilesTestSupport.h"
#include "files/Folder.h"
#include "files/Secret.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

namespace orvo::test {
namespace {

using files::Links;
using files::ReadStatus;

struct PlantCase {
  const char* name;
  // Makes the entry "x.key" in the folder and returns its path.
  std::function<fs::path(const TempFolder&)> plant;
  Links links;
  ReadStatus expected;
};

void PrintTo(const PlantCase& aCase, std::ostream* aOut) {
  *aOut << aCase.name;
}

class PlantedEntryTest : public ::testing::TestWithParam<PlantCase> {};

// Each of these used to block the window (a FIFO without writer, a device) or
// to be read whole (a 4 GB file named *.key).
TEST_P(PlantedEntryTest, IsRefusedAtOnce) {
  const TempFolder folder;
  const fs::path path = GetParam().plant(folder);
  std::string text = "old";
  const auto result =
      files::ReadRegularFile(path.string(), text, {files::kMaxReadSize, GetParam().links});
  EXPECT_EQ(result.status, GetParam().expected) << result.error;
  EXPECT_TRUE(text.empty());
  EXPECT_FALSE(result.error.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedEntryTest,
    ::testing::Values(PlantCase{"Fifo",
                                [](const TempFolder& f) {
                                  ::mkfifo((f / "x.key").c_str(), 0600);
                                  return f / "x.key";
                                },
                                Links::Follow, ReadStatus::NotRegular},
                      PlantCase{"LinkToFifo",
                                [](const TempFolder& f) {
                                  ::mkfifo((f / "pipe").c_str(), 0600);
                                  fs::create_symlink(f / "pipe", f / "x.key");
                                  return f / "x.key";
                                },
                                Links::Follow, ReadStatus::NotRegular},
                      PlantCase{"Device", [](const TempFolder&) { return fs::path("/dev/zero"); },
                                Links::Follow, ReadStatus::NotRegular},
                      PlantCase{"Folder",
                                [](const TempFolder& f) {
                                  fs::create_directory(f / "x.key");
                                  return f / "x.key";
                                },
                                Links::Follow, ReadStatus::NotRegular},
                      PlantCase{"SparseFourGigabytes",
                                [](const TempFolder& f) {
                                  const int fd =
                                      ::open((f / "x.key").c_str(), O_CREAT | O_WRONLY, 0600);
                                  EXPECT_EQ(::ftruncate(fd, off_t{4} << 30), 0);
                                  ::close(fd);
                                  return f / "x.key";
                                },
                                Links::Follow, ReadStatus::TooLarge},
                      PlantCase{"LinkWhereLinksAreRefused",
                                [](const TempFolder& f) {
                                  Write(f / "real", "text");
                                  fs::create_symlink(f / "real", f / "x.key");
                                  return f / "x.key";
                                },
                                Links::Refuse, ReadStatus::NotRegular},
                      PlantCase{"Missing", [](const TempFolder& f) { return f / "x.key"; },
                                Links::Follow, ReadStatus::Missing}),
    [](const auto& aInfo) { return std::string(aInfo.param.name); });

TEST(BoundedReadTest, ReadsRegularFilesAndLinksWhereAllowed) {
  const TempFolder folder;
  Write(folder / "real", "-----BEGIN CERTIFICATE-----\n");
  fs::create_symlink(folder / "real", folder / "link");
  std::string text;
  EXPECT_TRUE(files::ReadRegularFile((folder / "link").string(), text).Ok());
  EXPECT_EQ(text, "-----BEGIN CERTIFICATE-----\n");

  std::string error;
  const auto opened = files::Folder::Open(folder.Path().string(), error);
  ASSERT_TRUE(opened) << error;
  EXPECT_TRUE(files::ReadRegularFileAt(opened->Fd(), "real", "real", text).Ok());
  EXPECT_EQ(files::ReadRegularFileAt(opened->Fd(), "link", "link", text,
                                     {files::kMaxReadSize, Links::Refuse})
                .status,
            ReadStatus::NotRegular);
}

TEST(BoundedReadTest, TheCapIsExact) {
  const TempFolder folder;
  Write(folder / "f", std::string(100, 'a'));
  std::string text;
  EXPECT_TRUE(files::ReadRegularFile((folder / "f").string(), text, {100, Links::Follow}).Ok());
  EXPECT_EQ(text.size(), 100u);
  EXPECT_EQ(files::ReadRegularFile((folder / "f").string(), text, {99, Links::Follow}).status,
            ReadStatus::TooLarge);
}

TEST(SecretTest, CleanseEmptiesAndTheProcessIsNotDumpableWhileAKeyIsHeld) {
  std::string key = "-----BEGIN PRIVATE KEY-----";
  files::Cleanse(key);
  EXPECT_TRUE(key.empty());

  const bool before = files::ProcessIsDumpable();
  {
    const files::KeyHeldScope first;
    EXPECT_FALSE(files::ProcessIsDumpable());
    {
      const files::KeyHeldScope second;
      EXPECT_FALSE(files::ProcessIsDumpable());
    }
    EXPECT_FALSE(files::ProcessIsDumpable()); // the first key is still held
  }
  EXPECT_EQ(files::ProcessIsDumpable(), before);
}

} // namespace
} // namespace orvo::test
