// telvor-query: asks a unit's data server (the "ModbusDat0" channel of telvor) what
// it holds, and writes to it, from the command line. See docs/telvor-query.md.
//
// This file reads the command line and hands it to one command; the commands are
// in the Query*Command(s).cpp files, the meanings of error answers in QueryErrors.cpp.

#include <cstdio>
#include <map>
#include <string>

#include "query/QueryArgs.h"
#include "query/QueryCommands.h"
#include "query/QueryHelp.h"
#include "query/QueryOutput.h"
#include "query/QueryRun.h"
#include "TelvorVersion.h"

namespace query {
namespace {

struct Command {
  int (*run)(Run&);
  bool takesArguments;
};

const std::map<std::string, Command>& Commands() {
  static const std::map<std::string, Command> commands = {
      {"count", {Count, false}},           {"list", {List, false}},         {"time", {Time, false}},
      {"block", {Block, true}},            {"history", {History, true}},    {"write", {Write, true}},
      {"write-multi", {WriteMulti, true}}, {"set-time", {SetTime, true}},    {"watch", {Watch, true}},
  };
  return commands;
}

// The options that belong to one command; "" or the usage error.
std::string CommandOptions(const Options& opt) {
  if (opt.command != "history" && (opt.all || !opt.plot.empty())) return "--all and --plot belong to history";
  if (opt.command != "watch" && (opt.everyMs > 0 || opt.reads > 0)) return "--every and --reads belong to watch";
  return "";
}

int Main(int argc, char** argv) {
  Options opt;
  std::string e = ParseOptions(argc, argv, opt);
  if (!e.empty()) return Usage(e);
  if (opt.help) {
    fputs(kHelp, stdout);
    return kExitOk;
  }
  if (opt.version) {
    printf("%s %s\n", kProgram, TELVOR_VERSION_TEXT);
    return kExitOk;
  }
  if (opt.command.empty()) return Usage("no command given");
  auto it = Commands().find(opt.command);
  if (it == Commands().end()) return Usage("unknown command '" + opt.command + "'");
  if (!it->second.takesArguments && !opt.args.empty()) return Usage(opt.command + " takes no arguments");
  e = CommandOptions(opt);
  if (!e.empty()) return Usage(e);

  Run run(opt);
  int rc = it->second.run(run);
  if (fflush(stdout) != 0 || ferror(stdout)) {
    Complain("cannot write the output");
    if (rc == kExitOk) rc = kExitFailure;
  }
  return rc;
}

}  // namespace
}  // namespace query

// SIGPIPE keeps its default: output piped into `head` ends the client quietly, as
// it does other tools. The connection's sends never raise it (MSG_NOSIGNAL).
int main(int argc, char** argv) { return query::Main(argc, argv); }
