#include "utilz/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace utilz {
namespace {

class ReadRegularFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orv-files-test-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& name) const { return dir_ + "/" + name; }

  std::string dir_;
};

// Operator files are read whole only when they are regular files of bounded size;
// devices and FIFOs are refused before the first read (a FIFO without a writer
// would otherwise block the caller for ever, /dev/zero would never end).
TEST_F(ReadRegularFileTest, RefusesWhatIsNotASmallRegularFile) {
  constexpr std::size_t kMax = 1024;
  ASSERT_FALSE(ReplaceFile(path("exact"), std::string(kMax, 'a')));
  ASSERT_FALSE(ReplaceFile(path("over"), std::string(kMax + 1, 'a')));
  ASSERT_EQ(::mkfifo(path("fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::string path;
    std::string err;  // "" when the read succeeds
  } cases[] = {
      {"exactly the limit", path("exact"), ""},
      {"one byte over", path("over"), "read " + path("over") + ": file is larger than 1024 bytes"},
      {"fifo", path("fifo"), "read " + path("fifo") + ": not a regular file"},
      {"character device", "/dev/zero", "read /dev/zero: not a regular file"},
      {"directory", dir_, "read " + dir_ + ": not a regular file"},
      {"missing", path("none"), "open " + path("none") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> r = ReadRegularFile(c.path, kMax);
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(r.value().size(), kMax);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

}  // namespace
}  // namespace utilz
