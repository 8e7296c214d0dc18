// Process entry: reads the channels of Telvor.ini in the working directory (all of
// them, or the one whose number is the first argument), starts them and sleeps.
// The first argument may instead ask for the help text, the version or a check of
// a settings file; those runs touch nothing (not even the trace log), bind nothing
// and start no channel.
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "TelvorVersion.h"
#include "gateway/AppDummy.h"
#include "gateway/AppKeys.h"
#include "gateway/ChannelCheck.h"
#include "gateway/StatusSignal.h"
#include "zqPub/FlashRoot.h"
#include "zqPub/RemoveTree.h"
#include "zqPub/zqLog.h"

namespace {

// A plain array rather than a string: channel workers may still log while the
// process runs its exit handlers, so the path must outlive static destruction.
char s_logPath[PATH_MAX];

const char* make_log_path() {
  std::string path = flash_path("/NandFlash/tmp/zqtelvor.log.ini");
  if (path.size() >= sizeof s_logPath) return nullptr;  // no log rather than a cut path
  memcpy(s_logPath, path.c_str(), path.size() + 1);
  return s_logPath;
}

const char kIniName[] = "Telvor.ini";

const char kUsage[] = "Usage: telvor [CHANNEL | --check [--csv] [FILE] | --help | --version]\n";

const char kHelp[] =
    "Usage: telvor [CHANNEL]\n"
    "       telvor --check [--csv] [FILE]\n"
    "       telvor --help | --version\n"
    "\n"
    "The gateway daemon of the unit: runs the channels of Telvor.ini in the working\n"
    "directory (serial bridges, Modbus TCP-to-RTU gateways, Modbus TCP data\n"
    "servers), each on its own TCP port, until the process is ended by a signal.\n"
    "A file that holds a data server runs only its data servers.\n"
    "\n"
    "  CHANNEL      run channel CHANNEL alone (section [TCHANNEL]), in decimal;\n"
    "               -1 or 65535 runs all of them, as no argument does\n"
    "  --check      read FILE (default ./Telvor.ini) as a start would and print one\n"
    "               line per channel section: its settings, whether it would run\n"
    "               and why not, what would end the start (status 255), the port\n"
    "               and line as they would run; for a data server its databases,\n"
    "               its sensor count and the QryDelayMs of the zqSvr.ini beside\n"
    "               FILE. Starts and writes nothing (no trace log); binds each port\n"
    "               only on trial, closed at once\n"
    "  --csv        with --check: a header row and one row per section, as CSV\n"
    "  -h, --help   this text\n"
    "  --version    the version\n"
    "\n"
    "Files: Telvor.ini (the channels) and zqSvr.ini (the main service's settings)\n"
    "in the working directory; the trace log /NandFlash/tmp/zqtelvor.log.ini, made\n"
    "afresh at every start unless keeplog=1 (TELVOR_FLASH_ROOT, when set, replaces\n"
    "/NandFlash).\n"
    "\n"
    "Exit status:\n"
    "  0    no channel to run (the reason is written to standard error);\n"
    "       --check: every channel section would run as written\n"
    "  1    the help text or the version could not be written;\n"
    "       --check: some section would not run, a warning, or there is none\n"
    "  2    the command line is wrong; --check: a start would end with 255,\n"
    "       or FILE is missing or unreadable\n"
    "  255  a channel could not bind its TCP port\n"
    "While channels run the process does not end by itself.\n"
    "\n"
    "See telvor(8) and Telvor.ini(5).\n";

// What the command line asks for. A new option is one more row of kOptions.
enum class Request { kRun, kHelp, kVersion, kCheck, kWrong };

struct Option {
  const char* name;
  Request request;
};

const Option kOptions[] = {
    {"-h", Request::kHelp},
    {"--help", Request::kHelp},
    {"--version", Request::kVersion},
    {"--check", Request::kCheck},
};

// The first argument decides; further arguments are ignored. An argument that does
// not start with '-', or starts with '-' and a digit, is a channel number.
Request read_request(int argc, char** argv) {
  if (argc < 2) return Request::kRun;
  const char* arg = argv[1];
  if (arg[0] != '-' || isdigit(static_cast<unsigned char>(arg[1]))) return Request::kRun;
  for (const Option& option : kOptions) {
    if (strcmp(arg, option.name) == 0) return option.request;
  }
  return Request::kWrong;
}

uint16_t channel_argument(int argc, char** argv) {
  if (argc < 2) return CAppDummy::kAllChannels;
  // Decimal, saturated into the range of an int (the unit's 32-bit long gives the
  // same on every machine); the low 16 bits count, so -1 and 65535 both mean all
  // channels.
  long long value = strtoll(argv[1], nullptr, 10);
  if (value > INT_MAX) value = INT_MAX;
  if (value < INT_MIN) value = INT_MIN;
  return static_cast<uint16_t>(static_cast<unsigned long long>(value) & 0xFFFFu);
}

// Moves the regular file at from to to, replacing whatever is there; true when it
// was moved. Anything else at from (nothing, a folder, a link: not followed) stays.
bool move_aside(const std::string& from, const std::string& to) {
  struct stat st;
  if (lstat(from.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  remove_tree(to.c_str());
  return rename(from.c_str(), to.c_str()) == 0;
}

// Begins the trace log of this run. Whatever is at the path goes, a folder with its
// contents included, without a shell (the path may come from the environment) and
// without following a link that a local user may have put into the log's folder.
// With keeplog=1 the previous run's log and backup are first moved aside to
// ".prev" and ".bak.prev"; a log moved without a backup removes an older
// ".bak.prev", so that the two kept are always of one run.
void begin_log(const CAppKeys& keys) {
  if (filename == nullptr) return;
  if (keys.KeepLog()) {
    const std::string log = filename;
    const bool moved = move_aside(log, log + ".prev");
    if (!move_aside(log + ".bak", log + ".bak.prev") && moved) remove_tree((log + ".bak.prev").c_str());
  }
  remove_tree(filename);
}

// A log folder that is not there writes no entry at all and says so nowhere else:
// one line on standard error tells the service's journal.
void note_missing_log_folder() {
  if (filename == nullptr) return;
  const char* slash = strrchr(filename, '/');
  if (slash == nullptr || slash == filename) return;
  const std::string folder(filename, static_cast<size_t>(slash - filename));
  struct stat st;
  if (stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  fprintf(stderr, "telvor: the trace log folder %s is missing: no trace log is written\n", folder.c_str());
}

// [App] trace, keeplog and reuse shape the start itself, so they are read first,
// quietly; the log is begun as they say, then their warnings are its first entries.
CAppKeys start_keys_and_log() {
  const CAppKeys keys = CAppKeys::Load(kIniName);
  trace_set_level(keys.Trace());
  begin_log(keys);
  note_missing_log_folder();
  keys.LogWarnings();
  return keys;
}

// telvor --check [--csv] [FILE]: the arguments after --check in any order.
int run_check(int argc, char** argv) {
  // Nothing of the check may reach the trace log: the loading code logs as at a
  // start, into no file.
  filename = nullptr;
  CChannelCheck::Format format = CChannelCheck::Format::kTable;
  const char* path = nullptr;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (strcmp(arg, "--csv") == 0) {
      format = CChannelCheck::Format::kCsv;
    } else if (arg[0] == '-' && arg[1] != '\0') {
      fprintf(stderr, "telvor: unknown option '%s'\n%s", arg, kUsage);
      return 2;
    } else if (path != nullptr) {
      fprintf(stderr, "telvor: --check takes one file, not '%s' too\n%s", arg, kUsage);
      return 2;
    } else {
      path = arg;
    }
  }
  return CChannelCheck::Run(path != nullptr ? path : "./Telvor.ini", format, stdout, stderr);
}

// Writes a text to standard output; 0, or 1 when it could not be written.
int print(const char* text) {
  if (fputs(text, stdout) < 0 || fflush(stdout) != 0) return 1;
  return 0;
}

// Why Telvor.ini gave no channel, looked at again after the load: the file's state,
// else that its sections did not load.
std::string nothing_to_run_reason(uint16_t channelNo) {
  struct stat st;
  if (stat(kIniName, &st) != 0) {
    if (errno != ENOENT) return std::string(kIniName) + " cannot be read: " + strerror(errno);
    char cwd[PATH_MAX];
    const char* where = getcwd(cwd, sizeof cwd) != nullptr ? cwd : "the working directory";
    return std::string("no ") + kIniName + " in " + where;
  }
  if (!S_ISREG(st.st_mode)) return std::string(kIniName) + " cannot be read: it is not a regular file";
  std::unique_ptr<FILE, int (*)(FILE*)> file(fopen(kIniName, "r"), fclose);
  if (!file) return std::string(kIniName) + " cannot be read: " + strerror(errno);
  if (fgetc(file.get()) == EOF) {
    if (ferror(file.get())) return std::string(kIniName) + " cannot be read: " + strerror(errno);
    return std::string(kIniName) + " is empty";
  }
  if (channelNo != CAppDummy::kAllChannels) {
    return "channel " + std::to_string(channelNo) + " of " + kIniName + " does not load";
  }
  return std::string(kIniName) + " has no channel section that loads";
}

}  // namespace

const char* filename = make_log_path();
static CAppDummy m_Telvor;

int main(int argc, char** argv) {
  switch (read_request(argc, argv)) {
    case Request::kHelp:
      return print(kHelp);
    case Request::kVersion:
      return print("telvor " TELVOR_VERSION_TEXT "\n");
    case Request::kCheck:
      return run_check(argc, argv);
    case Request::kWrong:
      fprintf(stderr, "telvor: unknown option '%s'\n%s", argv[1], kUsage);
      return 2;
    case Request::kRun:
      break;
  }
  const CAppKeys keys = start_keys_and_log();
  signal(SIGPIPE, SIG_IGN);
  // SIGUSR1 asks for a status line per channel; blocked here until the workers
  // exist, so that it reaches the main thread alone (gateway/StatusSignal.h).
  status_signal_install();
  // Line by line, so that the gateway's Modbus trace on standard output reaches a
  // file or a pipe as it happens.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // With TZ unset the C library checks /etc/localtime again at every local-time
  // conversion (several per history record); named once, the zone is read once.
  // The same zone as unset; a change of /etc/localtime applies from the next start.
  setenv("TZ", ":/etc/localtime", 0);

  const uint16_t channelNo = channel_argument(argc, argv);
  m_Telvor.SetAppKeys(keys);
  int size = m_Telvor.init(channelNo);
  trace_log_as(TraceKind::kEvent, "RtLog", "main: size=%d\r\n", size);
  if (size <= 0) {
    fprintf(stderr, "telvor: no channel to run: %s (telvor --check tells more)\n",
            nothing_to_run_reason(channelNo).c_str());
    return 0;
  }

  m_Telvor.start();
  status_signal_unblock();
  // The main thread's sleep is the one wait that a signal may cut short: the
  // status lines are then written at once.
  for (;;) {
    usleep(500000);
    if (status_signal_taken()) m_Telvor.LogStatus();
  }
}
