// The old trace log's removal at start (remove_tree): whatever is at the log path
// goes, a folder with all it holds included, and nothing that a link inside it
// points at, also when the folder is swapped for a link while the removal runs.
// In-process on scratch trees, and through the real daemon.

#include "zqPub/RemoveTree.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/LogEntries.h"
#include "tests/support/TempDir.h"

namespace testsupport {
namespace {

// Every entry below root, by its path from root: "dir", "file <content>",
// "link <target>" or "other". Links are listed, never followed.
using Tree = std::map<std::string, std::string>;

void Walk(const std::string& root, const std::string& rel, Tree* tree) {
  DIR* dir = opendir((root + rel).c_str());
  if (dir == nullptr) return;
  while (const struct dirent* e = readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = rel + "/" + name;
    const std::string full = root + path;
    struct stat st;
    if (lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      (*tree)[path] = "dir";
      Walk(root, path, tree);
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      const ssize_t n = readlink(full.c_str(), target, sizeof target);
      (*tree)[path] = "link " + std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    } else {
      (*tree)[path] = S_ISREG(st.st_mode) ? "file " + ReadFile(full) : "other";
    }
  }
  closedir(dir);
}

// The tree below root without `skip` (a path from root) and what is below it.
Tree Snapshot(const std::string& root, const std::string& skip = "") {
  Tree tree;
  Walk(root, "", &tree);
  if (skip.empty()) return tree;
  for (auto it = tree.begin(); it != tree.end();) {
    const bool below = it->first == skip || it->first.compare(0, skip.size() + 1, skip + "/") == 0;
    it = below ? tree.erase(it) : std::next(it);
  }
  return tree;
}

const char* const kOldLog = "/flash/tmp/zqtelvor.log.ini";  // from the unit's root

// A unit's flash under root with a backup beside the log, and files outside it.
void MakeSurroundings(const std::string& root) {
  for (const char* d : {"/flash", "/flash/tmp", "/outside", "/outside/keep"}) mkdir((root + d).c_str(), 0755);
  WriteFile(root + "/outside/keep/a", "outside a\n");
  WriteFile(root + "/outside/file", "outside file\n");
  WriteFile(root + "/flash/precious", "on the flash\n");
  WriteFile(root + kOldLog + std::string(".bak"), "the backup\n");
}

// The old log as a folder with links out of it: to a folder and a file outside, up
// the tree ("../.." is the flash), to itself, relative ones deeper down; and its own
// files, folders and a FIFO, some named as the files outside are.
void MakeOldLogFolder(const std::string& root) {
  const std::string log = root + kOldLog;
  for (const char* d : {"", "/d1", "/d1/d2", "/empty"}) mkdir((log + d).c_str(), 0755);
  for (const char* f : {"/a", "/d1/a", "/d1/d2/file"}) WriteFile(log + f, "own\n");
  mkfifo((log + "/fifo").c_str(), 0600);
  const std::pair<std::string, std::string> links[] = {
      {"/keep", root + "/outside/keep"}, {"/file", root + "/outside/file"}, {"/up", "../.."},
      {"/self", "."}, {"/d1/d2/up", "../../../.."}, {"/d1/keep", "../../../../outside/keep"},
  };
  for (const auto& l : links) symlink(l.second.c_str(), (log + l.first).c_str());
}

TEST(OldLogRemoval, OnlyTheLogPathsOwnEntriesGo) {
  using Setup = std::function<void(const std::string& root)>;
  const std::string log = kOldLog;
  const std::pair<const char*, Setup> cases[] = {
      {"nothing there", [](const std::string&) {}},
      {"a plain file", [&](const std::string& r) { WriteFile(r + log, "old log\n"); }},
      {"a link to a folder", [&](const std::string& r) { symlink((r + "/outside/keep").c_str(), (r + log).c_str()); }},
      {"a link to a file", [&](const std::string& r) { symlink((r + "/outside/file").c_str(), (r + log).c_str()); }},
      {"a link up the tree", [&](const std::string& r) { symlink("..", (r + log).c_str()); }},
      {"a dangling link", [&](const std::string& r) { symlink("nowhere", (r + log).c_str()); }},
      {"a folder of files and links", MakeOldLogFolder},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    TempDir root;
    MakeSurroundings(root.path());
    c.second(root.path());
    const Tree before = Snapshot(root.path(), log);
    EXPECT_EQ(0, remove_tree((root.path() + log).c_str())) << strerror(errno);
    struct stat st;
    EXPECT_NE(0, lstat((root.path() + log).c_str(), &st)) << "the old log is still there";
    EXPECT_EQ(before, Snapshot(root.path())) << "something else was removed";
  }
}

// A path whose last step is "." or ".." names a folder above or at the one meant:
// refused, nothing removed.
TEST(OldLogRemoval, PathEndingInDotOrDotDotIsRefused) {
  TempDir root;
  MakeSurroundings(root.path());
  const Tree before = Snapshot(root.path());
  for (const std::string rel : {"/flash/tmp/..", "/flash/tmp/.", "/flash/tmp/../", "/flash/./"}) {
    SCOPED_TRACE(rel);
    errno = 0;
    EXPECT_EQ(-1, remove_tree((root.path() + rel).c_str()));
    EXPECT_EQ(EINVAL, errno);
  }
  EXPECT_EQ(-1, remove_tree(""));
  EXPECT_EQ(before, Snapshot(root.path()));
}

// A local user who can write the log's folder swaps a folder inside the old log for
// a link to a decoy folder and back, as fast as it can, while the removal runs. A
// removal by path, resolved again after its check, goes through the link into the
// decoy; one by descriptor never does.
TEST(OldLogRemoval, FolderSwappedForALinkDuringTheRemovalLeadsNowhere) {
  constexpr int kFiles = 200;  // a long listing, so the swap meets the removal in it
  constexpr int kMaxRounds = 100;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  TempDir root;
  MakeSurroundings(root.path());
  const std::string log = root.path() + kOldLog;
  const std::string sub = log + "/sub";
  const std::string aside = root.path() + "/flash/tmp/aside";
  const std::string decoy = root.path() + "/outside/decoy";
  ASSERT_EQ(0, mkdir(decoy.c_str(), 0755));
  std::vector<std::string> names;
  for (int i = 0; i < kFiles; ++i) {
    names.push_back("/f" + std::to_string(i));
    WriteFile(decoy + names.back(), "decoy\n");
  }
  void* shared = mmap(nullptr, sizeof(std::atomic<long>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(MAP_FAILED, shared);
  auto* phase = new (shared) std::atomic<long>(0);

  long swaps = 0;
  int round = 0;
  for (; round < kMaxRounds && std::chrono::steady_clock::now() < until; ++round) {
    ASSERT_EQ(0, mkdir(log.c_str(), 0755));
    ASSERT_EQ(0, mkdir(sub.c_str(), 0755));
    for (const std::string& n : names) WriteFile(sub + n, "own\n");
    phase->store(0);
    const pid_t swapper = fork();
    ASSERT_GE(swapper, 0);
    if (swapper == 0) {
      // In every other round the folder stays a while, so that the removal goes
      // into it, and then the link a while, so that what the removal does next
      // meets the link; in the others the swaps come as fast as they can, to meet
      // the removal between two of its steps. The phase counter is odd while the
      // link stands.
      const useconds_t pause = round % 2 == 0 ? 100 : 0;
      for (;;) {
        if (pause > 0) usleep(pause);
        if (rename(sub.c_str(), aside.c_str()) != 0) continue;
        symlink(decoy.c_str(), sub.c_str());
        phase->fetch_add(1);
        if (pause > 0) usleep(pause);
        unlink(sub.c_str());
        rename(aside.c_str(), sub.c_str());
        phase->fetch_add(1);
      }
    }
    // Begun just after the folder came back, the removal meets the folder first.
    const auto started = std::chrono::steady_clock::now();
    for (long p = 0; (p < 2 || p % 2 != 0) && std::chrono::steady_clock::now() - started < std::chrono::seconds(2);)
      p = phase->load();
    remove_tree(log.c_str());  // may leave what the swapper keeps putting back
    kill(swapper, SIGKILL);
    waitpid(swapper, nullptr, 0);
    swaps += phase->load() / 2;

    int lost = 0;
    for (const std::string& n : names) lost += !FileExists(decoy + n) || ReadFile(decoy + n) != "decoy\n";
    ASSERT_EQ(0, lost) << "round " << round << ": the removal went through the link into the decoy";
    ASSERT_EQ(0, remove_tree(log.c_str()));
    ASSERT_EQ(0, remove_tree(aside.c_str()));
  }
  munmap(shared, sizeof(std::atomic<long>));
  EXPECT_GT(swaps, 0) << "the swapper never swapped during " << round << " rounds";
  RecordProperty("rounds", round);
}

// The same in the real executable: an old log folder full of links out of it is
// cleared at start, a fresh log begins there, and nothing else on the unit goes.
TEST(OldLogRemoval, DaemonClearsTheOldLogFolderAndNothingElse) {
  TempDir dir;
  MakeSurroundings(dir.path());
  MakeOldLogFolder(dir.path());
  WriteFile(dir / "Telvor.ini", "[App]\ncount=0\n");
  Tree before = Snapshot(dir.path(), kOldLog);

  Daemon d(dir.path());
  ASSERT_EQ(0, d.Wait(Millis(10000)));
  EXPECT_FALSE(HasSanitizerReport(d.Stderr())) << d.Stderr();
  struct stat st;
  ASSERT_EQ(0, lstat(d.logPath().c_str(), &st));
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the log path is not a fresh file";
  const std::vector<LogEntry> e = ParseLog(d.Log());
  ASSERT_EQ(1u, e.size()) << d.Log();
  EXPECT_EQ("main: size=0\r\n", e[0].message);
  Tree after = Snapshot(dir.path(), kOldLog);
  for (const char* output : {"/stdout.txt", "/stderr.txt"}) after.erase(output);
  EXPECT_EQ(before, after) << "something besides the old log was removed";
}

}  // namespace
}  // namespace testsupport
