// Every example Telvor.ini an operator may copy: the blocks of README.md, docs/*.md
// and the manual pages, the packaged sample (as shipped and with its data server
// uncommented) and the file scripts/make_unit.py writes, each run through the real
// `telvor --check` with what it names at hand: its addresses on the program's own
// network, a pseudo-terminal bound at each device path in a mount namespace of the
// check's own, and a unit made by make_unit.py for its databases (the unit's flash
// folder stands in for /NandFlash, as TELVOR_FLASH_ROOT does).
//
// An example is a block whose first line that is no comment is a section header:
// an indented or fenced block in Markdown, an .EX/.EE block in a manual page. A
// fragment without [App] is checked inside a minimal one. Every example must have a
// row in kExpected, so an example added to the documents is checked too.
//
// The openssl commands of the README's "Securing a unit" (its ```sh blocks) are run
// as written: they make the files the TLS example names, what they make is read
// back with openssl and the daemon's own role reader, and the daemon serves a TLS
// data server with them to Python's ssl module, a writing and a reading role.

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "gateway/tls/CertRole.h"
#include "tests/support/ChildSetup.h"
#include "tests/support/Daemon.h"
#include "tests/support/Files.h"
#include "tests/support/FixtureUnit.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Programs.h"
#include "tests/support/Pty.h"
#include "tests/support/TempDir.h"
#include "tests/support/Text.h"

namespace testsupport {
namespace {

struct Expected {
  const char* where;
  int status;         // of telvor --check
  const char* words;  // the check's output must hold them ("" for status 0)
};

// The manual's example shows the data-server filter: with [T2] the bridge and the
// gateway do not run.
const Expected kExpected[] = {
    {"README.md #1", 0, ""},
    {"README.md #2", 0, ""},
    {"README.md #3", 0, ""},
    {"README.md #4", 0, ""},
    {"docs/gateway.md #1", 0, ""},
    {"docs/man/Telvor.ini.5 #1", 1, "dropped: the file holds a data server"},
    {"packaging/Telvor.ini", 0, ""},
    {"packaging/Telvor.ini, its data server uncommented", 1, "dropped: the file holds a data server"},
    {"scripts/make_unit.py's Telvor.ini", 0, ""},
};

struct Example {
  std::string where;
  std::string text;
};

bool IsSectionHeader(const std::string& line) { return std::regex_match(line, std::regex("\\[[^\\]]+\\]\\s*")); }

// A block is an example when its first line that is neither empty nor a comment is
// a section header.
bool IsExample(const std::vector<std::string>& lines) {
  for (const std::string& l : lines) {
    if (l.empty() || l[0] == ';') continue;
    return IsSectionHeader(l);
  }
  return false;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

std::vector<std::string> LinesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

void Keep(std::vector<Example>& into, const std::string& file, std::vector<std::string> block) {
  while (!block.empty() && block.back().empty()) block.pop_back();
  if (!IsExample(block)) return;
  const size_t n = 1 + static_cast<size_t>(std::count_if(into.begin(), into.end(), [&](const Example& e) {
                     return e.where.compare(0, file.size() + 2, file + " #") == 0;
                   }));
  into.push_back({file + " #" + std::to_string(n), Joined(block)});
}

// Indented (four spaces) and fenced blocks of a Markdown file.
void FromMarkdown(const std::string& file, std::vector<Example>& into) {
  const std::vector<std::string> lines = LinesOf(ReadFile(SourceDir() + "/" + file));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::vector<std::string> block;
    if (lines[i].compare(0, 3, "```") == 0) {
      for (++i; i < lines.size() && lines[i].compare(0, 3, "```") != 0; ++i) block.push_back(lines[i]);
    } else if (lines[i].compare(0, 4, "    ") == 0 && (i == 0 || lines[i - 1].empty())) {
      for (; i < lines.size() && (lines[i].empty() || lines[i].compare(0, 4, "    ") == 0); ++i) {
        block.push_back(lines[i].empty() ? "" : lines[i].substr(4));
      }
    }
    Keep(into, file, block);
  }
}

// .EX/.EE blocks of a manual page, with the roff escapes of a text undone.
void FromManPage(const std::string& file, std::vector<Example>& into) {
  const std::vector<std::string> lines = LinesOf(ReadFile(SourceDir() + "/" + file));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != ".EX") continue;
    std::vector<std::string> block;
    for (++i; i < lines.size() && lines[i] != ".EE"; ++i) {
      block.push_back(std::regex_replace(std::regex_replace(lines[i], std::regex("\\\\-"), "-"),
                                         std::regex("\\\\e"), "\\"));
    }
    Keep(into, file, block);
  }
}

std::vector<std::string> Folder(const std::string& rel) {
  std::vector<std::string> out;
  DIR* d = opendir((SourceDir() + "/" + rel).c_str());
  if (d == nullptr) return out;
  while (const dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') out.push_back(rel + "/" + e->d_name);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The packaged sample with its commented-out data server and catalogue taken in:
// from ";[T2]" on, every commented line that is a section header or key=value.
std::string WithDataServer(const std::string& sample) {
  std::vector<std::string> lines = LinesOf(sample);
  bool on = false;
  for (std::string& l : lines) {
    on = on || l.compare(0, 5, ";[T2]") == 0;
    if (on && std::regex_match(l, std::regex(";(\\[[^\\]]+\\]|[A-Za-z][A-Za-z0-9_.]*=.*)"))) l.erase(0, 1);
  }
  return Joined(lines);
}

std::vector<Example> AllExamples(const FixtureUnit& unit) {
  std::vector<Example> out;
  FromMarkdown("README.md", out);
  for (const std::string& f : Folder("docs")) {
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".md") == 0) FromMarkdown(f, out);
  }
  for (const std::string& f : Folder("docs/man")) FromManPage(f, out);
  const std::string sample = ReadFile(SourceDir() + "/packaging/Telvor.ini");
  out.push_back({"packaging/Telvor.ini", sample});
  out.push_back({"packaging/Telvor.ini, its data server uncommented", WithDataServer(sample)});
  out.push_back({"scripts/make_unit.py's Telvor.ini", ReadFile(unit.path("Telvor.ini"))});
  return out;
}

// The values of a key in an example, in order.
std::vector<std::string> Values(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  const std::regex line("^\\s*" + key + "\\s*=\\s*(.*?)\\s*$", std::regex::icase);
  for (const std::string& l : LinesOf(text)) {
    std::smatch m;
    if (std::regex_match(l, m, line)) out.push_back(m[1].str());
  }
  return out;
}

// A fragment without [App] inside a minimal one that counts its channel sections.
std::string WithApp(const std::string& text) {
  if (std::regex_search(text, std::regex("^\\[App\\]", std::regex::icase | std::regex::multiline))) return text;
  int count = 0;
  const std::regex header("^\\s*\\[T([0-9]+)\\]\\s*$", std::regex::icase);
  for (const std::string& l : LinesOf(text)) {
    std::smatch m;
    if (std::regex_match(l, m, header)) count = std::max(count, std::stoi(m[1].str()) + 1);
  }
  return "[App]\ncount=" + std::to_string(count) + "\n\n" + text;
}

// A pseudo-terminal to stand at a device path: its slave is bound on a file of the
// test's first, since the mount of /dev hides /dev/pts.
struct BoundDevice {
  std::string path;
  std::string staging;
  std::unique_ptr<Pty> pty;
};

// What the check of one example gets: the devices it names bound in its own mount
// namespace, over a /dev of its own (an overlay on the machine's, written to the
// test's folder, so nothing is made in the machine's /dev).
class Surroundings {
public:
  explicit Surroundings(const std::string& text) {
    mkdir((m_dir / "upper").c_str(), 0755);
    mkdir((m_dir / "work").c_str(), 0755);
    m_overlay = "lowerdir=/dev,upperdir=" + (m_dir / "upper") + ",workdir=" + (m_dir / "work");
    for (const std::string& device : Values(text, "device")) {
      if (device == "/dev/null") continue;
      EXPECT_EQ(device.compare(0, 5, "/dev/"), 0) << "an example device outside /dev: " << device;
      EXPECT_EQ(device.find('/', 5), std::string::npos) << "an example device below a folder of /dev: " << device;
      BoundDevice b{device, m_dir / ("device" + std::to_string(m_devices.size())), std::make_unique<Pty>()};
      WriteFile(b.staging, "");
      m_devices.push_back(std::move(b));
    }
  }

  // Runs in the check's child between fork and exec: system calls only.
  void Enter() const {
    if (unshare(CLONE_NEWNS) != 0) RefusedInChild("a mount namespace of its own (unshare CLONE_NEWNS, needs root)");
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) RefusedInChild("private mounts");
    for (const BoundDevice& b : m_devices) {
      if (mount(b.pty->slavePath().c_str(), b.staging.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        RefusedInChild("a bind mount of a pseudo-terminal");
      }
    }
    if (mount("overlay", "/dev", "overlay", 0, m_overlay.c_str()) != 0) RefusedInChild("an overlay over /dev");
    for (const BoundDevice& b : m_devices) {
      const int fd = open(b.path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd < 0) RefusedInChild("a device file in the overlay");
      close(fd);
      if (mount(b.staging.c_str(), b.path.c_str(), nullptr, MS_BIND, nullptr) != 0) {
        RefusedInChild("a pseudo-terminal bound at a device path");
      }
    }
  }

private:
  TempDir m_dir;
  std::string m_overlay;
  std::vector<BoundDevice> m_devices;
};

// Puts every dotted address the example listens on onto the program's loopback.
::testing::AssertionResult AddAddresses(const std::string& text) {
  for (const std::string& ip : Values(text, "ip")) {
    struct in_addr a;
    if (inet_pton(AF_INET, ip.c_str(), &a) != 1) continue;
    int status = -1;
    const std::string out = RunCommand("ip -4 addr show dev lo | grep -q ' " + ip + "/' || ip addr add " + ip +
                                           "/32 dev lo 2>&1",
                                       &status);
    if (status != 0) return ::testing::AssertionFailure() << "cannot add " << ip << ": " << out;
  }
  return ::testing::AssertionSuccess();
}

// The shell blocks (```sh) of the README's section "Securing a unit": the openssl
// commands that make an authority, the unit's certificate and chain, and clients'
// certificates with roles.
std::string SecuringCommands() {
  std::string script;
  bool in = false;
  const std::vector<std::string> lines = LinesOf(ReadFile(SourceDir() + "/README.md"));
  for (size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].compare(0, 3, "## ") == 0) in = lines[i] == "## Securing a unit";
    if (!in || lines[i] != "```sh") continue;
    for (++i; i < lines.size() && lines[i].compare(0, 3, "```") != 0; ++i) script += lines[i] + "\n";
  }
  return script;
}

// Runs those commands as written in dir; their output on failure.
::testing::AssertionResult RunSecuringCommands(const std::string& dir) {
  const std::string script = SecuringCommands();
  if (script.empty()) return ::testing::AssertionFailure() << "no sh block in the README's \"Securing a unit\"";
  mkdir(dir.c_str(), 0755);
  WriteFile(dir + "/securing.sh", script);
  int status = -1;
  const std::string out = RunCommand("cd '" + dir + "' && bash -euo pipefail securing.sh 2>&1", &status);
  if (status != 0) return ::testing::AssertionFailure() << "status " << status << ":\n" << out;
  return ::testing::AssertionSuccess();
}

class ExamplesTest : public PrivateQueueTest {
protected:
  void SetUp() override {
    PrivateQueueTest::SetUp();
    if (!PrivateNetwork::Entered()) GTEST_SKIP() << PrivateNetwork::Refusal();
  }
};

TEST_F(ExamplesTest, TableKnowsEveryExample) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  std::set<std::string> known;
  for (const Expected& e : kExpected) known.insert(e.where);
  std::set<std::string> found;
  for (const Example& e : AllExamples(u)) {
    found.insert(e.where);
    EXPECT_EQ(known.count(e.where), 1u) << "an example the table does not know, " << e.where << ":\n" << e.text;
  }
  for (const std::string& k : known) EXPECT_EQ(found.count(k), 1u) << "no longer found: " << k;
}

// The file's reader takes a comment only on a line of its own: "timeout=500 ; ms"
// is no number and runs as if the key were not there, which a copied example must
// never do.
TEST_F(ExamplesTest, NoValueCarriesAComment) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  const std::regex keyLine("^\\s*[^;\\[\\s][^=]*=.*;.*$");
  for (const Example& e : AllExamples(u)) {
    for (const std::string& l : LinesOf(e.text)) {
      EXPECT_FALSE(std::regex_match(l, keyLine)) << e.where << ": " << l;
    }
  }
}

TEST_F(ExamplesTest, EachExampleChecksAsTheTableSays) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  const std::string flash = u.dir() + "/flash";
  // The TLS example's files, made by the README's own commands where it names them.
  ASSERT_TRUE(RunSecuringCommands(flash + "/tls"));
  for (const Example& e : AllExamples(u)) {
    const Expected* row = nullptr;
    for (const Expected& x : kExpected) row = e.where == x.where ? &x : row;
    if (row == nullptr) continue;  // TableKnowsEveryExample names it
    SCOPED_TRACE(e.where + ":\n" + e.text);
    // The unit's flash folder in place of /NandFlash, beside the unit's zqSvr.ini.
    const std::string text = std::regex_replace(WithApp(e.text), std::regex("/NandFlash(/|$)"), flash + "$1");
    ASSERT_TRUE(AddAddresses(text));
    Surroundings around(text);
    WriteFile(u.path("example.ini"), text);
    Daemon d(u.dir(), {"--check", "--csv", "example.ini"}, {}, [&around] { around.Enter(); });
    const int status = d.Wait(kDeadline);
    if (status == kRefusedStatus) GTEST_SKIP() << d.Refusal();
    EXPECT_EQ(status, row->status) << d.Stdout() << d.Stderr();
    EXPECT_TRUE(Contains(d.Stdout(), row->words)) << d.Stdout();
    EXPECT_FALSE(HasSanitizerReport(d.Stderr())) << d.Stderr();
  }
}

class SecuringCommandsTest : public PrivateQueueTest {};

// The README's openssl commands, run as written: the authority signed the unit's and
// the clients' certificates, the chain file holds the unit's certificate and then
// the authority, the unit's key is its certificate's, and each client certificate
// carries its role as the protocol's extension, as openssl shows it and as the
// daemon's own reader takes it.
TEST_F(SecuringCommandsTest, MakeWhatTheReadmeSays) {
  TempDir t;
  const std::string dir = t / "made";
  ASSERT_TRUE(RunSecuringCommands(dir));
  int status = -1;
  const std::string in = "cd '" + dir + "' && ";
  EXPECT_EQ(RunCommand(in + "openssl verify -CAfile ca.pem unit.crt scada-1.crt hmi-2.crt 2>&1", &status),
            "unit.crt: OK\nscada-1.crt: OK\nhmi-2.crt: OK\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(ReadFile(dir + "/unit-chain.pem"), ReadFile(dir + "/unit.crt") + ReadFile(dir + "/ca.pem"));
  const std::string unitKey = RunCommand(in + "openssl pkey -in unit.key -pubout", &status);
  EXPECT_EQ(status, 0);
  EXPECT_FALSE(unitKey.empty());
  EXPECT_EQ(RunCommand(in + "openssl x509 -in unit.crt -noout -pubkey"), unitKey);
  const struct {
    const char* file;
    const char* role;
  } clients[] = {{"scada-1.crt", "Operator"}, {"hmi-2.crt", "Viewer"}};
  for (const auto& c : clients) {
    SCOPED_TRACE(c.file);
    const std::string text = RunCommand(in + "openssl x509 -in " + c.file + " -noout -text");
    EXPECT_TRUE(Contains(text, "1.3.6.1.4.1.50316.802.1: \n                .." + std::string(c.role) + "\n")) << text;
    EXPECT_TRUE(Contains(text, "TLS Web Client Authentication")) << text;
    const std::string der = RunCommand(in + "openssl x509 -in " + c.file + " -outform der", &status);
    ASSERT_EQ(status, 0);
    std::string role, problem;
    EXPECT_EQ(cert_role_from_der(reinterpret_cast<const uint8_t*>(der.data()), der.size(), &role, &problem),
              CertRoleRead::kFound)
        << problem;
    EXPECT_EQ(role, c.role);
  }
}

// A Modbus/TCP Security master on Python's ssl module: connects to 127.0.0.1:port
// with the client certificate `who` of folder, sends each request (hex) and prints
// each answer, framed by its MBAP length, in hex.
const char kPythonMaster[] = R"(import socket, ssl, sys
port, folder, who = int(sys.argv[1]), sys.argv[2], sys.argv[3]
context = ssl.create_default_context(ssl.Purpose.SERVER_AUTH, cafile=folder + "/ca.pem")
context.check_hostname = False
context.load_cert_chain(folder + "/" + who + ".crt", folder + "/" + who + ".key")
conn = context.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=10))
def take(n):
    got = b""
    while len(got) < n:
        part = conn.recv(n - len(got))
        if not part:
            raise SystemExit("connection ended")
        got += part
    return got
for request in sys.argv[4:]:
    conn.sendall(bytes.fromhex(request))
    head = take(6)
    print((head + take(int.from_bytes(head[4:6], "big"))).hex())
)";

// The README's files serve the daemon as its section on securing a unit says: a
// data server with tls=1 and roles=Operator,Engineer answers a read and takes a
// register write from the Operator certificate, and answers the Viewer's read but
// refuses its write with the error answer.
TEST_F(SecuringCommandsTest, TheirFilesServeTheDaemon) {
  FixtureUnit u;
  ASSERT_TRUE(u.built()) << u.summary();
  const std::string tls = u.path("flash/tls");
  ASSERT_TRUE(RunSecuringCommands(tls));
  const std::string ini = ReadFile(u.path("Telvor.ini"));
  const size_t end = ini.find("\n[", ini.find("[T0]"));
  ASSERT_NE(end, std::string::npos) << ini;
  WriteFile(u.path("Telvor.ini"), ini.substr(0, end) + "\ntls=1\ncert=" + tls + "/unit-chain.pem\nkey=" + tls +
                                      "/unit.key\nca=" + tls + "/ca.pem\nroles=Operator,Engineer" + ini.substr(end));
  ASSERT_TRUE(u.Start()) << u.daemon().Ending();
  WriteFile(tls + "/master.py", kPythonMaster);
  char count[5];
  snprintf(count, sizeof count, "%04zx", u.Sids().size());
  const std::string read = "000100000006010380000001";  // the sensor count
  const std::string write = "000200000006010680030001";  // register 0x8003, to the main service
  const struct {
    const char* who;
    std::string answers;
  } masters[] = {
      {"scada-1", "00010000000501030200" + std::string(count + 2) + "\n" + write + "\n"},
      {"hmi-2", "00010000000501030200" + std::string(count + 2) + "\n000200000005018602ffff\n"},
  };
  for (const auto& m : masters) {
    SCOPED_TRACE(m.who);
    int status = -1;
    const std::string out = RunCommand("/usr/bin/python3 '" + tls + "/master.py' " + std::to_string(u.port()) + " '" +
                                           tls + "' " + m.who + " " + read + " " + write + " 2>&1",
                                       &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out, m.answers);
  }
  EXPECT_FALSE(HasSanitizerReport(u.daemon().Stderr())) << u.daemon().Stderr();
}

}  // namespace
}  // namespace testsupport
