#ifndef GATEWAY_CHANNELCHECK_H
#define GATEWAY_CHANNELCHECK_H

#include <netinet/in.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "gateway/AppDummy.h"

// telvor --check: reads a Telvor.ini through the channel manager's own loading
// (CAppDummy::LoadTrans), starts nothing and binds nothing, and tells for every
// channel section what it gives and whether a start would run it, and why not.
// A data server's databases are opened read-only through the database layer and
// its catalogue counted with the data server's own query; QryDelayMs is read from
// the zqSvr.ini beside the file. The caller makes sure that nothing reaches the
// trace log meanwhile (the log path unset).
class CChannelCheck {
public:
  enum class Format { kTable, kCsv };
  // Exit statuses of the check, and the levels of its findings: the status is the
  // worst level found (Worst).
  static constexpr int kAllRun = 0;   // every channel section would run as written
  static constexpr int kSomeNot = 1;  // some would not, or there is none, or a warning applies
  static constexpr int kStartEnds = 2;  // a start would end the daemon (status 255)
  static constexpr int kNoFile = 2;     // the file is missing or cannot be read

  // The state of a settings file, as a start would find it.
  enum class FileState { kReadable, kEmpty, kMissing, kNotRegular, kUnreadable };
  // kUnreadable leaves the error in *error.
  static FileState StateOf(const char* path, int* error);

  // Checks the file at path, the report on out and a failure on err; the exit status.
  static int Run(const char* path, Format format, FILE* out, FILE* err);
  // One CSV field as RFC 4180 writes it: in quotes, its quotes doubled, when it
  // holds a comma, a quote or a line end. The check's rows and its key findings.
  static std::string CsvField(const std::string& field);

  // One line of the report, every field as written out.
  struct Row {
    long number = 0;
    long line = 0;  // of the section's header in the file; 0 when not found
    std::string section, type, address, port, device, baud, parity, dataBits, stopBits;
    std::string allow, idle, timeout, retries, clients, writes;  // "" when not read
    std::vector<std::string> reasons;                            // none: it would run
    bool endsStart = false;                // a reason ends the whole daemon at its start
    std::string listens;                   // the port as bound, when the channel is made
    std::string lineRun;                   // the serial line as it would run
    std::vector<std::string> warnings;     // it runs, but not as written
    std::vector<std::string> notes;        // worth knowing, no failure (a running telvor holds the port)
    // Where the channel would listen, for the port checks: set when its start
    // reaches the bind.
    bool binds = false;
    struct in_addr bindAddress = {};
    uint16_t bindPort = 0;
    // 0, 1 or 2 as the exit status counts it.
    int Level() const;
    std::string realtime, history, sensors, queryDelay;          // a data server's
    bool queryDelaySet = false;                                  // zqSvr.ini gives it
    bool queryDelayRefused = false;  // zqSvr.ini is no regular file (or too long): read as missing
    // The CSV fields, in the order of the header.
    std::vector<std::string> Fields() const;
    // The table's last column: the reasons, else what the keys and databases say.
    std::string Notes() const;
  };

private:
  explicit CChannelCheck(const char* path);
  void MakeRows();
  Row MakeRow(const CAppDummy::Section& s) const;
  // What a made channel's start would do with its address, device, line and port.
  void AddStartFindings(const CAppDummy::Section& s, Row* row) const;
  // The rows of sections [Tn] of the file that LoadTrans did not look at: n not
  // below [App] count.
  void AddSectionsPastCount();
  // Two sections on one port, and the trial bind of each port a start would bind.
  void CheckPorts();
  // Raises the exit status to at least level. Every finding goes through here: the
  // rows once they are made (MakeRows), and a file-level scan with one call.
  void Worst(int level);
  // The databases, catalogue and query delay of a data server's row.
  void CheckDataServer(const CAppDummy::Section& s, Row* row) const;
  void WriteTable(FILE* out) const;
  void WriteCsv(FILE* out) const;
  int Status() const;

  std::string m_path;
  CAppDummy m_app;
  CAppDummy::Plan m_plan;
  std::vector<Row> m_rows;
  std::map<std::string, long> m_lines;  // section header lines, by lower-case name
  int m_worst = kAllRun;
};

#endif
