// telvor-query, the technician's client, run as a child process like a technician
// runs it (tests/support/QueryRun.h), against a scripted Modbus TCP peer of the
// test's own: for what the daemon never does (answers that do not fit, silence, a
// closed connection), for the exact request bytes, and on command lines that must
// never reach a unit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/Constants.h"
#include "tests/support/Frames.h"
#include "tests/support/Files.h"
#include "tests/support/Ports.h"
#include "tests/support/PrivateNetwork.h"
#include "tests/support/Programs.h"
#include "tests/support/QueryRun.h"
#include "tests/support/Text.h"
#include "tests/support/WaitUntil.h"
#include "tests/query/QueryChild.h"

namespace testsupport {
namespace {

using namespace std::chrono_literals;

// ---------------------------------------------------------------------------------
// A Modbus TCP peer of the test's own on 127.0.0.1. It takes one connection after
// another and answers each request frame with what the script makes of it (the
// request and its index on the connection); an empty answer sends nothing. With
// `closeAfter`, it closes the connection after its first answer. It listens on
// `port`, or on a free one when that is 0. Every wait in it has a deadline, and it
// stops when the object goes.

class ScriptedPeer {
public:
  using Script = std::function<std::string(const std::string& request, int index)>;

  // Everything up to the listening state happens in the constructor, on the test's thread, so
  // port() is valid and a client can connect as soon as the object exists, even before Serve
  // reaches its first accept. A peer that cannot listen throws instead of leaving the test to fail
  // on a refused connection.
  explicit ScriptedPeer(Script script, bool closeAfter = false, int port = 0)
      : m_script(std::move(script)), m_closeAfter(closeAfter) {
    m_listen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof addr);
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks one during bind, so getsockname has to follow to learn which.
    // It writes into the same addr that bind was given.
    if (m_listen < 0 || bind(m_listen, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(m_listen, 4) != 0 || getsockname(m_listen, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("the scripted peer cannot listen");
    }
    m_port = ntohs(addr.sin_port);
    // Started last, because Serve uses m_listen and the other members from its first step on.
    m_thread = std::thread([this] { Serve(); });
  }

  ~ScriptedPeer() {
    // The order matters: the flag makes Readable give up within about 20 ms, the join waits for
    // Serve to return, and only then is the listening socket closed, since the thread may be
    // polling it until that moment.
    m_stop = true;
    m_thread.join();
    close(m_listen);
  }

  int port() const { return m_port; }
  std::vector<std::string> At() const { return {"--port", std::to_string(m_port), "--timeout", "10"}; }
  int accepted() const { return m_accepted; }
  // Gives a copy made under the lock, so a test can look at the requests while Serve is still
  // adding to them.
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_requests;
  }

private:
  // Waits until fd is readable, the peer is stopped, or 30 s passed.
  bool Readable(int fd) {
    // Waits in slices of 20 ms so that a stop is noticed soon; one poll over the whole 30 s would
    // hold up the destructor's join for as long.
    auto end = Clock::now() + 30s;
    while (!m_stop && Clock::now() < end) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 20) > 0) return true;
    }
    return false;
  }

  // Fills `into` up to a total of n bytes, counting what it already holds. It asks recv for no
  // more than what is missing, so the first bytes of a following frame stay in the socket for the
  // next call. False means the client closed, the receive failed, the peer was stopped or the wait
  // ran out.
  bool ReadSome(int fd, size_t n, std::string& into) {
    while (into.size() < n) {
      if (!Readable(fd)) return false;
      char buf[4096];
      size_t want = n - into.size() < sizeof buf ? n - into.size() : sizeof buf;
      ssize_t got = recv(fd, buf, want, 0);
      if (got <= 0) return false;
      into.append(buf, static_cast<size_t>(got));
    }
    return true;
  }

  // Serves one connection at a time: a further client waits in the listen queue until the current
  // one is closed. When no client comes for 30 s the thread returns, and the destructor's join
  // then finds it finished.
  void Serve() {
    while (!m_stop) {
      if (!Readable(m_listen)) return;
      int fd = accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      ++m_accepted;
      for (int index = 0;; ++index) {
        std::string request;
        // The first 6 bytes end with the MBAP length field, which counts what follows it. For a
        // length of 6 the second call reads on to 12 bytes in total, the whole frame. A client
        // that closes between two requests ends the loop here, the normal way out of a connection.
        if (!ReadSome(fd, 6, request) || !ReadSome(fd, 6 + static_cast<size_t>(WordAt(request, 4)), request)) break;
        {
          // Recorded before the answer is sent, so a client that has got its last answer and ended
          // has its requests in the list already.
          std::lock_guard<std::mutex> lock(m_mutex);
          m_requests.push_back(request);
        }
        std::string answer = m_script(request, index);
        // MSG_NOSIGNAL turns a write to a client that is gone into an error result; SIGPIPE would
        // end the whole test program.
        if (!answer.empty()) send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        // Comes after an empty answer too: an empty script with closeAfter is a peer that takes
        // the request and hangs up without a word.
        if (m_closeAfter) break;
      }
      close(fd);
    }
  }

  Script m_script;
  bool m_closeAfter;
  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<int> m_accepted{0};
  std::mutex m_mutex;
  std::vector<std::string> m_requests;
  std::thread m_thread;
};

// The answer to `request` with the same transaction and unit: MBAP header, then pdu.
std::string Reply(const std::string& request, const std::string& pdu) {
  // The MBAP length counts the unit byte as well as the pdu, hence the 1 added: for the pdu 03 02
  // 00 01 it is 5, and the frame has 11 bytes. Bytes 0 and 1 of the request are the transaction,
  // byte 6 is the unit.
  return request.substr(0, 2) + W(0) + W(static_cast<long>(1 + pdu.size())) + request.substr(6, 1) + pdu;
}

// ---------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------

// The client against scripted peers and on wrong command lines: no daemon, no queue.
class QueryTest : public ::testing::Test {
protected:
  void SetUp() override {
    if (QueryPath().empty()) GTEST_SKIP() << "built without telvor-query";
  }
};

// ---------------------------------------------------------------------------------
// The command line.

TEST_F(QueryTest, HelpNamesEveryCommandAndExitStatus) {
  Result r = Query({"--help"});
  EXPECT_EQ(kOk, r.status) << r.err;
  for (const char* word : {"count", "list", "time", "block SID [START COUNT]", "history SID FROM TO [START COUNT]",
                           "write REG VALUE", "write-multi REG BYTE", "set-time", "--host", "--port", "--unit",
                           "--timeout", "--csv", "--raw", "--card-log", "Exit status", "time-out", "DateUpd",
                           "--all", "--plot FILE", "watch SID [START COUNT]", "--every", "--reads", "--signed",
                           "130"}) {
    EXPECT_NE(std::string::npos, r.out.find(word)) << word;
  }
  // Readable in a plain terminal.
  for (const std::string& line : Lines(r.out)) EXPECT_LE(line.size(), 80u) << line;
  // Asking for help after a command gives the same general text, and no unit is needed for it.
  EXPECT_EQ(r.out, Query({"count", "-h"}).out);
}

TEST_F(QueryTest, WrongCommandLinesNeverReachTheUnit) {
  // This peer answers a count request properly, so a faulty count command that got through would
  // end with success and not pass unnoticed. One peer stands behind the whole table, and its
  // connection count is checked once at the end.
  ScriptedPeer peer([](const std::string& req, int) { return Reply(req, Bytes({3, 2, 0, 1})); });
  struct Case {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{}, "no command"},
      {{"frob"}, "unknown command 'frob'"},
      {{"count", "1"}, "takes no arguments"},
      {{"list", "0"}, "takes no arguments"},
      {{"--bogus", "count"}, "unknown option --bogus"},
      {{"--timeout", "0", "count"}, "--timeout"},
      {{"--unit", "256", "count"}, "--unit"},
      {{"block"}, "block needs SID"},
      {{"block", "1", "2"}, "block needs SID"},
      {{"block", "256"}, "SID must be 0 to 255"},
      {{"block", "1", "256", "1"}, "START must be 0 to 255"},
      {{"block", "1", "0", "65536"}, "COUNT"},
      {{"block", "x1"}, "SID"},
      {{"history", "1", "2024-06-10"}, "history needs SID FROM TO"},
      {{"history", "1", "2024-02-30", "now"}, "does not exist"},
      {{"history", "1", "2024-06-10 25:00", "now"}, "is not a time"},
      {{"history", "1", "yesterday", "now"}, "is not a time"},
      {{"history", "1", "4294967296", "now"}, "out of range"},
      {{"write", "0x8003"}, "write needs REG VALUE"},
      {{"write", "0x10000", "1"}, "REG"},
      {{"write", "3", "65536"}, "VALUE"},
      {{"write-multi", "0x8003"}, "at least one BYTE"},
      {{"write-multi", "0x8003", "1", "256"}, "a BYTE is 0 to 255"},
      {{"set-time", "1", "2"}, "one TIME"},
      {{"set-time", "soon"}, "is not a time"},
      {{"count", "--all"}, "--all and --plot belong to history"},
      {{"block", "1", "--plot", "b.svg"}, "--all and --plot belong to history"},
      {{"history", "1", "2024-06-10", "now", "--every", "1"}, "--every and --reads belong to watch"},
      {{"history", "1", "2024-06-10", "now", "--plot="}, "--plot needs a file name"},
      {{"watch"}, "watch needs SID"},
      {{"watch", "1", "2"}, "watch needs SID"},
      {{"watch", "256"}, "SID must be 0 to 255"},
      {{"watch", "1", "--every", "0"}, "--every needs seconds"},
      {{"watch", "1", "--reads", "0"}, "--reads needs a number"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    // Each case is given a peer that really listens, so a refused connection cannot be taken for a
    // refused command line. The message has to name what is wrong and point to --help, and
    // standard output has to stay empty for scripts that read it.
    Result r = Query(With(c.args, peer.At()));
    EXPECT_EQ(kUsage, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("--help")) << r.err;
    EXPECT_EQ("", r.out);
  }
  // Each of these values is fine by itself, but there are 256 of them, and the request's byte
  // count is a single byte that holds at most 255.
  std::vector<std::string> tooMany = {"write-multi", "0x8003"};
  for (int i = 0; i < 256; ++i) tooMany.push_back("1");
  EXPECT_EQ(kUsage, Query(With(tooMany, peer.At())).status);
  EXPECT_EQ(0, peer.accepted());
}

// ---------------------------------------------------------------------------------
// Peers that fail.

// Without --port the client asks the port of the packaged sample's data server (a
// port any channel may have: Modbus's own 502 is refused to every channel). The
// program has a network of its own, so that port is free for the peer.
TEST_F(QueryTest, DefaultPortIsThePackagedSamplesDataServer) {
  if (!PrivateNetwork::Entered()) GTEST_SKIP() << PrivateNetwork::Refusal();
  const std::string sample = ReadFile(SourceDir() + "/packaging/Telvor.ini");
  const size_t server = sample.find(";type=ModbusDat0\n");
  // The search for the port begins at the data server's type line, so a port key of an earlier
  // section is passed over. Both positions are checked before the port is read.
  const size_t key = sample.find(";port=", server);
  ASSERT_NE(std::string::npos, server) << "the sample has no data server section";
  ASSERT_NE(std::string::npos, key);
  // The 6 is the length of \";port=\"; stoi stops at the end of the number, so the rest of the
  // file after it does no harm.
  const int port = std::stoi(sample.substr(key + 6));
  ScriptedPeer peer([](const std::string& req, int) { return Reply(req, Bytes({3, 2}) + W(7)); }, false, port);
  // No --port is given here, unlike in the cases that use At(): the peer's one accepted connection
  // shows which port the client chose by itself.
  Result r = Query({"--timeout", "10", "--csv", "count"});
  EXPECT_EQ(kOk, r.status) << r.err;
  EXPECT_EQ(1, peer.accepted());
  EXPECT_TRUE(Contains(r.out, "7")) << r.out;
}

TEST_F(QueryTest, RefusedConnection) {
  // The port was free when asked for and nothing is made to listen on it, so the kernel refuses
  // the connection at once.
  const std::string port = std::to_string(FreePort());
  Result r = Query({"--port", port, "count"});
  EXPECT_EQ(kConnection, r.status) << r.err;
  EXPECT_NE(std::string::npos, r.err.find("connection refused by 127.0.0.1 port " + port)) << r.err;
  EXPECT_EQ("", r.out);
}

TEST_F(QueryTest, PeerThatNeverAnswersTimesOut) {
  // An empty answer sends nothing but leaves the connection open, so the client waits on a live
  // peer. When it gives up and closes, Serve goes on to the next command's connection.
  ScriptedPeer silent([](const std::string&, int) { return std::string(); });
  for (const char* command : {"count", "block"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> args = {"--port", std::to_string(silent.port()), "--timeout", "1", command};
    if (std::string(command) == "block") args.push_back("1");
    Result r = Query(args);
    EXPECT_EQ(kTimeout, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find("no answer within 1 s")) << r.err;
    // It waited for the answer, and ended by itself well before the guard's minute.
    EXPECT_GE(r.seconds, 0.5);
    EXPECT_LT(r.seconds, 30.0);
  }
  // Two commands and two requests: after a time-out the client does not send its request again.
  EXPECT_EQ(2u, silent.requests().size());
}

TEST_F(QueryTest, AnswersThatDoNotFitTheRequest) {
  using Script = ScriptedPeer::Script;
  // Makes a script that wraps fixed pdu bytes in a fitting header, so that just the pdu is wrong.
  // The bytes are captured by value because the script runs later, on the peer's thread.
  auto pdu = [](const std::string& p) -> Script {
    return [p](const std::string& req, int) { return Reply(req, p); };
  };
  // The cases break one thing at a time. The history answer of 2 records of 3 registers has a
  // correct byte count of 10, but such records need 2 * 3 * 2 = 12 bytes after the 4 bytes of the
  // two counts, and only 6 follow. The cut answers are the first 8 or 9 bytes of an 11-byte frame;
  // whether the peer then closes or stays silent decides between kConnection and kTimeout.
  struct Case {
    const char* what;
    std::vector<std::string> args;
    Script script;
    bool closeAfter;
    int status;
    const char* says;
  } cases[] = {
      {"another transaction", {"count"},
       [](const std::string& req, int) { return W(WordAt(req, 0) + 1) + Reply(req, Bytes({3, 2, 0, 1})).substr(2); },
       false, kMalformed, "belongs to another request"},
      {"another unit", {"--unit", "5", "count"},
       [](const std::string& req, int) { return req.substr(0, 4) + W(5) + Bytes({6, 3, 2, 0, 1}); }, false, kMalformed,
       "comes from unit 6, unit 5 was asked"},
      {"another function", {"count"}, pdu(Bytes({4, 2, 0, 1})), false, kMalformed, "function code 0x04, 0x03 was asked"},
      {"not Modbus", {"count"}, [](const std::string& req, int) { return req.substr(0, 2) + W(1) + W(5) + Bytes({1, 3, 2, 0, 1}); },
       false, kMalformed, "protocol identifier 1"},
      {"count byte against the length", {"count"}, pdu(Bytes({3, 3, 0, 1})), false, kMalformed, "count byte"},
      {"count of 3 bytes", {"count"}, pdu(Bytes({3, 3, 0, 1, 2})), false, kMalformed, "not 2"},
      {"error answer of neither form", {"count"}, pdu(Bytes({0x83, 3, 0, 0, 1})), false, kMalformed, "error answer of 4"},
      {"history count against the length", {"history", "1", "0", "10"}, pdu(Bytes({0x41, 0, 5, 0, 0, 0, 0})), false,
       kMalformed, "2-byte count"},
      {"history records against the length", {"history", "1", "0", "10"},
       pdu(Bytes({0x41, 0, 10, 0, 2, 0, 3}) + L(5) + Bytes({0, 1})), false, kMalformed, "2 records of 3 registers"},
      {"echo of another value", {"write", "5", "6"}, pdu(Bytes({6, 0, 5, 0, 7})), false, kMalformed, "echoed"},
      {"a block shorter than its header", {"block", "1", "0", "0"}, pdu(Bytes({4, 4, 0, 1, 0, 2})), false, kMalformed,
       "block of 4 bytes"},
      {"closed without answering", {"count"}, [](const std::string&, int) { return std::string(); }, true, kConnection, "closed the connection without answering"},
      {"closed in the middle", {"count"}, [](const std::string& req, int) { return Reply(req, Bytes({3, 2, 0, 1})).substr(0, 8); },
       true, kConnection, "in the middle of its answer"},
      {"half an answer, then silence", {"--timeout", "1", "count"},
       [](const std::string& req, int) { return Reply(req, Bytes({3, 2, 0, 1})).substr(0, 9); }, false, kTimeout,
       "did not come whole within 1 s (9 bytes came)"},
      {"a standard exception", {"count"}, pdu(Bytes({0x83, 2})), false, kErrorAnswer,
       "(function 0x83, code 2): Modbus exception 2: illegal data address"},
      {"a failed real-time read", {"block", "1"}, pdu(Bytes({0x84, 2, 0xFF, 0xFF})), false, kErrorAnswer,
       "(function 0x84, code FF FF): the real-time read failed three times"},
      {"a failed history read", {"history", "1", "0", "10"}, pdu(Bytes({0xC1, 2, 0xFF, 0xFF})), false, kErrorAnswer,
       "the history read failed three times"},
      {"no message queue", {"write", "0x8003", "1"}, pdu(Bytes({0x86, 2, 0xFF, 0xFF})), false, kErrorAnswer,
       "no message queue to its main service"},
      {"history without a window", {"history", "1", "0", "10"}, pdu(Bytes({0xC1, 2, 0, 9})), false, kErrorAnswer,
       "(function 0xC1, code 9): the request carried no time window"},
      {"a code nobody knows", {"block", "1"}, pdu(Bytes({0x84, 2, 0, 42})), false, kErrorAnswer,
       "code 42): an error code this client does not know"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedPeer peer(c.script, c.closeAfter);
    // At() brings a time-out of 10 s. The case with its own --timeout 1 expects \"within 1 s\" in
    // the message, so its value has to win over that one.
    Result r = Query(With(peer.At(), c.args));
    EXPECT_EQ(c.status, r.status) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.says)) << r.err;
    EXPECT_EQ("", r.out);
  }
  // --raw shows a malformed answer too.
  ScriptedPeer peer(pdu(Bytes({3, 3, 0, 1})));
  // The length field says 5 and fits the frame, while the pdu's count byte says 3 with 2 bytes
  // behind it. The bytes are printed although the status is kMalformed.
  Result r = Query(With(peer.At(), {"--raw", "count"}));
  EXPECT_EQ(kMalformed, r.status);
  EXPECT_EQ("00 01 00 00 00 05 01 03 03 00 01\n", r.out);
}

TEST_F(QueryTest, RequestsOnTheWire) {
  const long long from = Local("2024-06-10 08:00:00");
  // The second block request of the pair measures value fields against the detail
  // words of the first: 2 detail words, then 3 value fields.
  const std::string header = W(1) + W(2) + W(3) + W(4) + W(5) + L(from) + W(6) + W(7);
  // Bytes 10 and 11 of the request hold the number of value fields. With 0 the answer is the
  // 18-byte header and 2 detail words, 22 bytes; with 3 fields it is 28. Taking the 22 away leaves
  // 6 bytes, so the client can tell 3 value fields from 2 detail words, which look alike in the
  // answer itself.
  auto blockScript = [header](const std::string& req, int) {
    const bool probe = WordAt(req, 10) == 0;
    std::string data = header + (probe ? std::string() : W(11) + W(12) + W(0x8000)) + W(21) + W(22);
    return Reply(req, Bytes({4, static_cast<int>(data.size())}) + data);
  };
  struct Case {
    // The arguments also cover how values are written: -1 goes out as 0xFFFF and is shown as
    // 65535, and hexadecimal and decimal may be mixed.
    std::vector<std::string> args;
    ScriptedPeer::Script script;
    // The requests in order, with transaction numbers from 1. SID and START share one word: SID 3
    // and START 2 make 0x0302. The 3 bytes of write-multi are announced as 2 registers, rounded
    // up. A plain block needs two requests, while with --raw the one asked for is enough.
    std::vector<std::string> requests;
    std::string csv;
  } cases[] = {
      {{"--unit", "7", "write", "0x10", "-1"},
       [](const std::string& req, int) { return Reply(req, req.substr(7)); },
       {W(1) + W(0) + W(6) + Bytes({7, 6}) + W(0x10) + W(0xFFFF)},
       "register,value,hex\n0x0010,65535,0xFFFF\n"},
      {{"write-multi", "0x8003", "1", "2", "0x03"},
       [](const std::string& req, int) { return Reply(req, Bytes({0x10, 3, 1, 2, 3})); },
       {W(1) + W(0) + W(10) + Bytes({1, 0x10}) + W(0x8003) + W(2) + Bytes({3, 1, 2, 3})},
       "register,registers,bytes,answer\n0x8003,2,3,01 02 03\n"},
      {{"set-time", "1718020800"},
       [](const std::string& req, int) { return Reply(req, Bytes({0x10, 4}) + L(1718020801)); },
       {W(1) + W(0) + W(11) + Bytes({1, 0x10}) + W(0x8002) + W(2) + Bytes({4}) + L(1718020800)},
       "sent,sent local time,unit now,unit local time\n1718020800," + LocalText(1718020800) + ",1718020801," +
           LocalText(1718020801) + "\n"},
      {{"history", "3", "2024-06-10 08:00", std::to_string(from + 60), "2", "3"},
       [](const std::string& req, int) { return Reply(req, Bytes({0x41, 0, 4, 0, 0, 0, 0})); },
       {W(1) + W(0) + W(14) + Bytes({1, 0x41}) + W(0x0302) + W(3) + L(from) + L(from + 60)},
       "time,seconds\n"},
      {{"block", "2", "1", "3"}, blockScript,
       {W(1) + W(0) + W(6) + Bytes({1, 4}) + W(0x0201) + W(0), W(2) + W(0) + W(6) + Bytes({1, 4}) + W(0x0201) + W(3)},
       "field,value,hex,text\ncol 0,1,0x0001,\ncol 1,2,0x0002,\ncol 2,3,0x0003,\ncol 3,4,0x0004,\n"
       "col 4,5,0x0005,\nDateUpd," + std::to_string(from) + "," + HexLong(from) + "," + LocalText(from) +
           "\ncol 6,6,0x0006,\ncol 7,7,0x0007,\nfield 1,11,0x000B,\nfield 2,12,0x000C,\n"
           "field 3,32768,0x8000,signed -32768\ndetail 0,21,0x0015,\ndetail 1,22,0x0016,\n"},
      {{"--raw", "block", "2", "1", "3"}, blockScript, {W(1) + W(0) + W(6) + Bytes({1, 4}) + W(0x0201) + W(3)},
       Hex(Answer(1, 4, header + W(11) + W(12) + W(0x8000) + W(21) + W(22))) + "\n"},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += a + " ";
    SCOPED_TRACE(shown);
    ScriptedPeer peer(c.script);
    // --csv is added to the --raw case as well, where the output is still the answer's bytes in
    // hexadecimal.
    Result r = Query(With(peer.At(), With({"--csv"}, c.args)));
    EXPECT_EQ(kOk, r.status) << r.err;
    EXPECT_EQ(c.csv, r.out);
    std::vector<std::string> got = peer.requests();
    ASSERT_EQ(c.requests.size(), got.size());
    // Compared as hexadecimal text, so that a difference can be read in the failure message.
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(Hex(c.requests[i]), Hex(got[i])) << i;
  }
}

// set-time takes the unit's answer as its time after setting: more than 2 s from
// the time sent, either way, and the clock was not set.
TEST_F(QueryTest, SetTimeFailsWhenTheAnsweredTimeIsOffByMoreThanTwoSeconds) {
  const long long t = 1718020800;
  struct Case {
    long long off;
    // 2 s is still accepted and 3 s is not, on both sides. The offset -t makes the unit answer 0,
    // the start of the epoch.
    int status;
  } cases[] = {{0, kOk}, {2, kOk}, {-2, kOk}, {3, kFailure}, {-3, kFailure}, {-t, kFailure}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.off);
    const long long answered = t + c.off;
    ScriptedPeer peer([answered](const std::string& req, int) {
      return Reply(req, Bytes({0x10, 4}) + L(static_cast<long>(answered)));
    });
    Result r = Query(With(peer.At(), {"--csv", "set-time", std::to_string(t)}));
    EXPECT_EQ(c.status, r.status) << r.err;
    // The commas on both sides pin the answered time to a column of its own. It is expected in the
    // failing cases too, so the output tells what the unit said.
    EXPECT_TRUE(Contains(r.out, "," + std::to_string(answered) + ",")) << "the answer is shown: " << r.out;
    // to_string writes a minus but no plus, so the plus is added by hand: 3 gives \"+3\" and -3
    // gives \"-3\".
    const std::string off = (c.off > 0 ? "+" : "") + std::to_string(c.off);
    EXPECT_EQ(c.status == kOk ? "" : "telvor-query: set-time: the unit's clock was not set: it answers " +
                                         LocalText(answered) + ", " + off + " s from the time sent\n",
              r.err);
  }
}

// ---------------------------------------------------------------------------------
// history --all stopped by Ctrl-C, and the version.

// Ctrl-C while --all waits for its second answer: the records of the first are
// printed but for its oldest second (the second answer would have carried that
// second whole), the client says where it stopped and ends with status 130, long
// before its time-out.
TEST_F(QueryTest, InterruptedAllPrintsWhatWasRead) {
  const long long t0 = 1718006400;
  // 1500 records of one field, one a second: as many as one answer carries.
  std::string data = W(1500) + W(3);
  // Newest first, as the client expects them: a time of two registers and one value make the 3
  // registers announced. Each value equals its distance from t0, so a printed line shows which
  // record it came from. The data is 4 + 1500 * 6 = 9004 bytes, which fits the 2-byte count.
  for (int n = 1499; n >= 0; --n) data += L(t0 + n) + W(n);
  // The index counts requests on one connection, so the silence for the second one relies on the
  // client keeping its connection open between the two.
  ScriptedPeer peer([data](const std::string& req, int index) {
    return index == 0 ? Reply(req, Bytes({0x41}) + W(static_cast<long>(data.size())) + data) : std::string();
  });
  QueryChild q({"--port", std::to_string(peer.port()), "--timeout", "60", "--csv", "--all", "history", "1",
                std::to_string(t0 - 100), std::to_string(t0 + 5000), "0", "1"});
  // The signal may go out only once the second request is recorded: by then the client has taken
  // the first answer and is waiting for the next. Sent earlier, it could arrive before there was a
  // record to print.
  ASSERT_TRUE(WaitUntil([&] { return peer.requests().size() >= 2; }, kDeadline));
  // The second window ends at the oldest second of the first answer.
  EXPECT_EQ(Hex(Req(2, 0x41, 1 << 8, 1, Window(static_cast<long>(t0 - 100), static_cast<long>(t0)))),
            Hex(peer.requests()[1]));
  const auto begin = Clock::now();
  q.Signal(SIGINT);
  // Wait gives -1 for a process that a signal killed, so 130 shows that the client caught SIGINT
  // and ended by itself, with the shell's usual 128 + 2.
  EXPECT_EQ(130, q.Wait(kDeadline)) << q.err();
  // Far below the 60 s given as --timeout, so the end came from the signal and not from the
  // time-out.
  EXPECT_LT(Clock::now() - begin, 20s);
  const std::vector<std::string> lines = Lines(q.out());
  // The heading and 1499 records: 1500 were received, and the one at t0 is held back. The list
  // therefore runs from t0 + 1499 down to t0 + 1.
  ASSERT_EQ(1u + 1499, lines.size()) << q.err();
  EXPECT_EQ("time,seconds,field 0", lines[0]);
  EXPECT_EQ(LocalText(t0 + 1499) + "," + std::to_string(t0 + 1499) + ",1499", lines[1]);
  EXPECT_EQ(LocalText(t0 + 1) + "," + std::to_string(t0 + 1) + ",1", lines.back());
  // Names t0, the second held back, as the place to go on from. Standard error is compared whole,
  // so nothing else may be written there.
  EXPECT_EQ("telvor-query: interrupted: records from " + LocalText(t0) + " (" + std::to_string(t0) +
                ") back were not read\n",
            q.err());
}

// --version: the daemon's version text, commit included, under the client's name.
TEST_F(QueryTest, VersionIsTheDaemonsWithItsCommit) {
  const std::string daemon = RunCommand(ProgramShellCommand(DaemonPath()) + " --version");
  // rfind with position 0 tests for a prefix. Its 7 characters are what substr(7) drops below,
  // leaving the version text to compare.
  ASSERT_EQ(0u, daemon.rfind("telvor ", 0)) << daemon;
  Result r = Query({"--version"});
  EXPECT_EQ(kOk, r.status);
  EXPECT_EQ("telvor-query " + daemon.substr(7), r.out);
}

}  // namespace
}  // namespace testsupport
