// open_regular and the settings readers on it (SimpleIni::Load, LookupInt) against
// what may stand at zqSvr.ini's path: a regular file is read; nothing, a FIFO, a
// link to /dev/zero, a folder or a file past Load's bound are read as no file, the
// last three told apart as refused. Every row runs in a child with a deadline: a
// FIFO would hold a blocking open for ever, /dev/zero a reader that reads it whole.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>

#include "tests/support/BoundedCall.h"
#include "tests/support/Files.h"
#include "tests/support/TempDir.h"
#include "zqPub/RegularFile.h"
#include "zqPub/SimpleIni.h"

namespace testsupport {
namespace {

const char kSettings[] = "[ModbusDat0]\nQryDelayMs=45\n";

// A regular file of kSettings followed by zeros up to `size` bytes, written sparse.
void SparseSettings(const std::string& path, off_t size) {
  WriteFile(path, kSettings);
  ASSERT_EQ(0, truncate(path.c_str(), size));
}

// What each reader made of the path, as one line.
std::string ReadBothWays(const std::string& path) {
  const int fd = open_regular(path.c_str(), O_RDONLY);
  std::string opened = fd >= 0 ? "fd" : strerrorname_np(errno);
  if (fd >= 0) close(fd);
  SimpleIni::FileKind kind = SimpleIni::FileKind::kRead;
  const int delay = SimpleIni::LookupInt(path.c_str(), "ModbusDat0", "QryDelayMs", 300, &kind);
  const char* kinds[] = {"read", "missing", "refused"};
  SimpleIni ini;
  const bool loaded = ini.Load(path);
  std::string load = loaded ? "true" : std::string("false ") + strerrorname_np(errno);
  return "open " + opened + ", lookup " + std::to_string(delay) + " " + kinds[static_cast<int>(kind)] + ", load " +
         load + " " + std::to_string(ini.GetValue<int>("ModbusDat0", "QryDelayMs", 300));
}

TEST(RegularFile, OnlyARegularFileIsReadAndNothingWaits) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> make;
    std::string read;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p) { WriteFile(p, kSettings); },
       "open fd, lookup 45 read, load true 45"},
      {"nothing", [](const std::string&) {}, "open ENOENT, lookup 300 missing, load false ENOENT 300"},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(0, mkfifo(p.c_str(), 0600)); },
       "open EINVAL, lookup 300 refused, load false EINVAL 300"},
      {"link to /dev/zero", [](const std::string& p) { ASSERT_EQ(0, symlink("/dev/zero", p.c_str())); },
       "open EINVAL, lookup 300 refused, load false EINVAL 300"},
      {"folder", [](const std::string& p) { ASSERT_EQ(0, mkdir(p.c_str(), 0755)); },
       "open EINVAL, lookup 300 refused, load false EINVAL 300"},
      // Past the lookup's buffer, so it goes to Load, which reads up to its bound.
      {"file of Load's bound", [](const std::string& p) { SparseSettings(p, SimpleIni::kLoadFileMax); },
       "open fd, lookup 45 read, load true 45"},
      {"file past Load's bound",
       [](const std::string& p) { SparseSettings(p, SimpleIni::kLoadFileMax + 1); },
       "open fd, lookup 300 refused, load false EFBIG 300"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const std::string path = dir / "zqSvr.ini";
    ASSERT_NO_FATAL_FAILURE(c.make(path));
    EXPECT_EQ(c.read, CallInChild([&] { return ReadBothWays(path); }));
  }
}

// The open never waits for a FIFO's other end, for writing either (the trace log's
// way), and takes nothing from a FIFO that has a writer.
TEST(RegularFile, FifoWithOrWithoutItsOtherEndIsRefusedAtOnce) {
  TempDir dir;
  const std::string fifo = dir / "fifo";
  ASSERT_EQ(0, mkfifo(fifo.c_str(), 0600));
  auto opened = [&](int flags) {
    return CallInChild([&] {
      const int fd = open_regular(fifo.c_str(), flags, 0600);
      return std::string(fd >= 0 ? "fd" : strerrorname_np(errno));
    });
  };
  EXPECT_EQ("EINVAL", opened(O_RDONLY));
  EXPECT_EQ("ENXIO", opened(O_WRONLY | O_APPEND | O_CREAT));  // the open's own: no reader
  const int writer = open(fifo.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);  // both ends held here
  ASSERT_GE(writer, 0);
  ASSERT_EQ(5, write(writer, "x=1\n\n", 5));
  EXPECT_EQ("EINVAL", opened(O_RDONLY));
  EXPECT_EQ("EINVAL", opened(O_WRONLY | O_APPEND | O_CREAT));
  EXPECT_EQ(300, SimpleIni::LookupInt(fifo.c_str(), "", "x", 300));
  char left[8];
  EXPECT_EQ(5, read(writer, left, sizeof left)) << "a reader took bytes from the FIFO";
  close(writer);
}

}  // namespace
}  // namespace testsupport
