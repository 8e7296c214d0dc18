/*
 * Opens a channel's listening socket and serial device, reopens a serial line that has gone, and
 * starts and joins the worker thread. SetTcp and SetSerial store the settings first; Connect then
 * opens the socket and after it the device, and Close releases both once the worker has been
 * joined. The worker's line check, its wait and the fault report share m_lineLost: it decides
 * whether LineReady retries, how long LineDownWaitUsec lets the worker wait and whether
 * ReportFault also writes to standard error.
 */
#include "gateway/channel/TransBase.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "gateway/io/IoWait.h"
#include "gateway/tls/TlsContext.h"
#include "protocol/RegisterMap.h"
#include "zqPub/zqLog.h"

// POSIX defines no invalid pthread_t, so a value with all bits set stands for "no worker" here.
const pthread_t CTransBase::kNoThread = static_cast<pthread_t>(-1);

namespace {

// Longest wait of a worker whose line is down: bounds how long the channel's end
// waits for it.
constexpr long kLineDownPaceUsec = 1000000;

struct BaudEntry {
  int baud;
  speed_t speed;
};
const BaudEntry kBaudTable[] = {
    {110, B110},     {300, B300},     {600, B600},     {1200, B1200},
    {2400, B2400},   {4800, B4800},   {9600, B9600},   {19200, B19200},
    {38400, B38400}, {57600, B57600}, {115200, B115200},
};

tcflag_t char_size(int dataBits) {
  switch (dataBits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

}  // namespace

CTransBase::CTransBase() : m_thread(kNoThread), m_running(false) {}

// A subclass that has already called Close leaves nothing for this call to do: each step checks or
// resets its own state, so running it twice is harmless.
CTransBase::~CTransBase() {
  Close();
  // Nothing uses the client socket once the worker has ended.
  CloseClient(m_socketClient, m_link);
}

int CTransBase::SetTcp(const char* ip, int port) {
  if (!m_ip) {
    m_ip.reset(new char[kIpSize]);
    memset(m_ip.get(), 0, kIpSize);
  }
  const char* text = ip != nullptr ? ip : "0.0.0.0";
  size_t len = strlen(text);
  int result = 0;
  if (len >= kIpSize) {
    // Refused rather than cut: the empty text is no address, so the channel
    // cannot bind to something nobody configured.
    trace_log_as(TraceKind::kError, "RtLog",
                 "ERROR CTransBase::SetTcp: address of %zu characters refused (at most %zu)\n", len, kIpSize - 1);
    text = "";
    len = 0;
    result = -1;
  }
  // At most kIpSize - 1 characters are copied over the zeroed buffer, so the text stays terminated
  // and nothing of a longer earlier address remains.
  memset(m_ip.get(), 0, kIpSize);
  memcpy(m_ip.get(), text, len);

  m_port = ListenPort(port);
  trace_log_as(TraceKind::kEvent, "RtLog", "CTransBase::SetTcp: ip=%s, port=%d\n", m_ip.get(), m_port);
  return result;
}

int CTransBase::SetSerial(const char* device, int baud, char parity, int dataBits, int stopBits) {
  int result = 0;
  // A null device keeps the path of an earlier call. The line settings further down are stored in
  // every case, also when the path was refused and -1 is returned.
  if (device != nullptr) {
    size_t len = strlen(device);
    if (len >= kDeviceSize) {
      // Refused rather than cut: a cut path could name another device.
      trace_log_as(TraceKind::kError, "RtLog",
                   "ERROR CTransBase::SetSerial: device path of %zu characters refused (at most %zu)\n", len,
                   kDeviceSize - 1);
      len = 0;
      result = -1;
    }
    m_device.reset(new char[kDeviceSize]);
    memset(m_device.get(), 0, kDeviceSize);
    memcpy(m_device.get(), device, len);
  }
  m_baud = baud;
  m_parity = parity;
  m_dataBits = dataBits;
  m_stopBits = stopBits;
  // An empty parity text gives a zero character (odd parity); it shows as a blank,
  // since a zero inside the entry would cut it.
  trace_log_as(TraceKind::kEvent, "RtLog", "CTransBase::SetSerial: dev=%s,%d,%c,%d,%d\n",
               m_device ? m_device.get() : "", m_baud, m_parity != '\0' ? m_parity : ' ', m_dataBits, m_stopBits);
  return result;
}

uint16_t CTransBase::ListenPort(int port) {
  // The mask also brings a negative number into range: -1 becomes 65535 and is kept, while 1024
  // becomes 1025.
  const uint16_t low = static_cast<uint16_t>(port & 0xFFFF);
  return low <= 1024 ? 1025 : low;
}

// Looks for an exact match, so a rate between two entries is not rounded to the nearer one: 14400
// runs at 9600.
speed_t CTransBase::BaudToSpeed(int baud) {
  for (const BaudEntry& e : kBaudTable) {
    if (e.baud == baud) return e.speed;
  }
  return B9600;
}

int CTransBase::MakeTermios(int baud, char parity, int dataBits, int stopBits, struct termios* tio) {
  // Starting from zeros instead of the device's present attributes keeps echo, line editing and
  // flow control left by an earlier user out of the record.
  memset(tio, 0, sizeof *tio);
  speed_t speed = BaudToSpeed(baud);
  if (cfsetispeed(tio, speed) < 0 || cfsetospeed(tio, speed) < 0) return -1;

  // CLOCAL ignores the modem control lines, so a cable without carrier detect works; without CREAD
  // nothing would be received.
  tio->c_cflag |= CLOCAL | CREAD | char_size(dataBits);
  if (stopBits != 1) tio->c_cflag |= CSTOPB;
  // The letters are compared exactly, so a lower-case 'e' or 'n' falls into the odd branch like
  // any other character.
  if (parity == 'E') {
    tio->c_cflag |= PARENB;
  } else if (parity != 'N') {
    tio->c_cflag |= PARENB | PARODD;
  }
  // INPCK without IGNPAR or PARMRK makes a byte with a parity error read as a zero byte, so it
  // keeps its place in the data.
  tio->c_iflag = parity != 'N' ? INPCK : 0;
  tio->c_oflag = 0;
  tio->c_lflag = 0;
  tio->c_cc[VTIME] = 2;
  tio->c_cc[VMIN] = 0;
  return 0;
}

int CTransBase::SerConnect() {
  const char* device = m_device ? m_device.get() : "";
  // O_NONBLOCK keeps the open from waiting for a carrier, since CLOCAL is not set until the
  // attributes are applied. O_NOCTTY keeps the device from becoming the process's controlling
  // terminal.
  m_serialFd = open(device, O_RDWR | O_NOCTTY | O_EXCL | O_NONBLOCK | O_CLOEXEC);
  if (m_serialFd < 0) {
    int err = errno;
    ReportFault("ERROR Can't open the device %s (%s)\n", device, strerror(err));
    m_serialFd = -1;
    return -1;
  }
  struct termios tio;
  if (MakeTermios(m_baud, m_parity, m_dataBits, m_stopBits, &tio) < 0 ||
      tcsetattr(m_serialFd, TCSANOW, &tio) < 0) {
    close(m_serialFd);
    m_serialFd = -1;
    return -1;
  }
  return 0;
}

// LineReady reaches the line through LineFd, CloseLine and SerConnect. A subclass that keeps its
// line elsewhere has to override them consistently, or the check would look at one descriptor and
// close or reopen another.
int CTransBase::LineFd() { return m_serialFd; }

void CTransBase::CloseLine() {
  if (m_serialFd >= 0) close(m_serialFd);
  m_serialFd = -1;
}

// One call does one step at most: it confirms the open line, closes a gone one, or makes one due
// attempt to open it. It never sleeps; the pacing is left to the caller.
bool CTransBase::LineReady() {
  using std::chrono::seconds;
  const char* device = m_device ? m_device.get() : "";
  const auto now = std::chrono::steady_clock::now();
  int fd = LineFd();
  if (fd >= 0) {
    if (!has_hung_up(fd)) return true;
    trace_log_as(TraceKind::kError, "RtLog",
                 "ERROR the serial line %s has gone (hang-up); closed, to be opened again\n", device);
    ChannelCounters::Add(m_counters.lineDown);
    CloseLine();
    m_lineLost = true;
    m_lineDropped = 0;
    m_lineRetryPause = seconds(1);
    m_lineRetryAt = now + m_lineRetryPause;
    return false;
  }
  // Only a line lost after it had been open is retried. One that never opened leaves m_lineLost
  // false and gives false each time.
  if (!m_lineLost || now < m_lineRetryAt) return false;
  if (SerConnect() != 0) {
    // The pauses run 1, 2, 4, 8, 16 and then 30 s, as 32 is cut to the limit. They count from the
    // time taken at the start of this call.
    m_lineRetryPause = std::min<std::chrono::steady_clock::duration>(m_lineRetryPause * 2, seconds(30));
    m_lineRetryAt = now + m_lineRetryPause;
    return false;
  }
  trace_log_as(TraceKind::kEvent, "RtLog",
               "OK: the serial line %s is open again (%ld %s of the client dropped meanwhile)\n", device, m_lineDropped,
               DroppedUnit());
  ChannelCounters::Add(m_counters.lineUp);
  m_lineLost = false;
  m_lineDropped = 0;
  return true;
}

// With 0.25 s left until the attempt this gives 250000, with 12 s left 1000000, and 0 once the
// attempt is overdue.
long CTransBase::LineDownWaitUsec() const {
  if (!m_lineLost) return kLineDownPaceUsec;
  // Rounded up, so that the wait never ends just before the attempt is due.
  auto rest = std::chrono::ceil<std::chrono::microseconds>(m_lineRetryAt - std::chrono::steady_clock::now()).count();
  if (rest <= 0) return 0;
  return rest < kLineDownPaceUsec ? static_cast<long>(rest) : kLineDownPaceUsec;
}

int CTransBase::ListenSocket(bool reuse) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0 || !reuse) return fd;
  const int on = 1;
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) == 0) return fd;
  // close may overwrite errno, and the caller is to see why setsockopt failed.
  const int err = errno;
  close(fd);
  errno = err;
  return -1;
}

void CTransBase::SetSection(const char* name) { snprintf(m_section, sizeof m_section, "%s", name); }

void CTransBase::ReportFault(const char* format, ...) const {
  char text[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(text, sizeof text, format, args);
  va_end(args);
  if (n < 0) return;
  // The finished text is passed as an argument, not as the format, so a percent sign in a device
  // path is not interpreted again.
  trace_log_as(TraceKind::kError, "RtLog", "%s", text);
  // m_lineLost stays set through the attempts to reopen, so each failed one adds a log entry but
  // no line on standard error.
  if (m_lineLost) return;
  // One line, whatever line end the entry has.
  const size_t end = strcspn(text, "\r\n");
  if (m_section[0] != '\0') {
    fprintf(stderr, "telvor: [%s] %.*s\n", m_section, static_cast<int>(end), text);
  } else {
    fprintf(stderr, "telvor: %.*s\n", static_cast<int>(end), text);
  }
}

int CTransBase::TcpConnect() {
  m_socketServer = ListenSocket(m_reuseAddress);
  if (m_socketServer < 0) {
    m_socketServer = -1;
    ReportFault("ERROR: Failed to obtain Socket Despcritor.\n");
    return -1;
  }
  trace_log_as(TraceKind::kEvent, "RtLog", "OK: Obtain Socket Despcritor sucessfully.\n");

  struct sockaddr_in addr;
  memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(m_port);
  // Used as it stands when SetTcp has not run or Close has freed the address: the socket then
  // listens on all interfaces.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  // A text that is no IPv4 address fails like a bind. inet_addr would give
  // 255.255.255.255 for it, to which Linux lets a socket bind.
  bool addressOk = !m_ip || inet_aton(m_ip.get(), &addr.sin_addr) != 0;
  if (!addressOk || bind(m_socketServer, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) < 0) {
    ReportFault("ERROR: Failed to bind Port %d.\n", m_port);
    printf("ERROR: Failed to bind Port %d.\n", m_port);
    fflush(stdout);
    // A failed bind ends the whole process, not just this channel, whereas a failed socket or
    // listen call returns -1.
    exit(-1);
  }
  trace_log_as(TraceKind::kEvent, "RtLog", "OK: Bind the Port %d sucessfully.\n", m_port);

  if (listen(m_socketServer, m_listenBacklog) < 0) {
    ReportFault("ERROR: Failed to listen Port %d.\n", m_port);
    return -1;
  }
  trace_log_as(TraceKind::kEvent, "RtLog", "OK: Listening the Port %d sucessfully.\n", m_port);
  return 0;
}

// When the device cannot be opened, the listening socket made just before stays open until Close.
int CTransBase::Connect() {
  if (TcpConnect() < 0) return -1;
  if (SerConnect() < 0) return -1;
  return 0;
}

void CTransBase::Close() {
  // Must come first: a worker still running could use a descriptor number that is closed here and
  // already given to another file.
  EndWorker();
  if (m_socketServer != -1) {
    close(m_socketServer);
    m_socketServer = -1;
  }
  if (m_serialFd != -1) {
    close(m_serialFd);
    m_serialFd = -1;
  }
  m_device.reset();
  m_ip.reset();
}

int CTransBase::start() { return -1; }

void CTransBase::stop() {}

int CTransBase::type() { return regmap::kTypeBase; }

void CTransBase::setHistDataPath(std::string) {}

void CTransBase::setIniFileHandle(TelvorIni* ini) { m_iniHandle = ini; }

int CTransBase::StartWorker(void* (*entry)(void*)) {
  // Set before the thread exists, since the worker may test it before pthread_create has even
  // returned here.
  m_running = true;
  pthread_t t;
  int rc = pthread_create(&t, nullptr, entry, this);
  if (rc != 0) {
    m_thread = kNoThread;
    // pthread_create returns its error code and need not set errno, so it is copied there for the
    // caller.
    errno = rc;
    return -1;
  }
  // A second handle is needed for the join, because the worker resets m_thread itself when its
  // loop returns.
  m_worker = t;
  m_joinable = true;
  m_thread = t;
  return 0;
}

void CTransBase::EndWorker() {
  // Cleared before the shutdown below: a worker woken first could still find the flag set and go
  // back to waiting.
  m_running = false;
  // A thread cannot join itself, so a call from the worker only clears the flag. A worker whose
  // loop has already ended still counts as joinable, and the join frees its resources.
  if (!m_joinable || pthread_equal(m_worker, pthread_self())) return;
  // A worker blocked in accept() sees its stop flag only when accept returns:
  // shutting the listening socket down makes it return at once.
  if (m_socketServer != -1) shutdown(m_socketServer, SHUT_RDWR);
  pthread_join(m_worker, nullptr);
  m_joinable = false;
  m_thread = kNoThread;
}
