// write and write-multi: registers written through functions 6 and 16, which the
// unit passes to its main service.

#include "protocol/RegisterMap.h"
#include "query/QueryCommands.h"
#include "query/QueryText.h"

namespace query {

namespace {

constexpr size_t kWriteMultiBytesMax = 255;  // the byte count of function 16 is one byte

}  // namespace

int Write(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() != 2) return Usage("write needs REG VALUE");
  int64_t reg = 0, value = 0;
  std::string e = ParseArgument("write", "REG", "0 to 65535", args[0], 0, 65535, reg);
  // An error in REG is kept: VALUE is parsed only when REG was good.
  if (e.empty()) e = ParseArgument("write", "VALUE", "0 to 65535 (or -32768 to -1)", args[1], -32768, 65535, value);
  if (!e.empty()) return Usage(e);
  const int v = static_cast<int>(value & 0xFFFF);  // a negative VALUE in its 16-bit form
  Answer a;
  int rc = r.Ask(regmap::kFcWriteSingle, Registers(static_cast<int>(reg), v), a);
  if (rc != kExitOk) return rc;
  // The client took an echo of exactly 4 bytes: register and value.
  const int echoedReg = byteorder::get16(a.data, 0);
  const int echoedValue = byteorder::get16(a.data, 2);
  // The echo is compared with v, not with value: for a VALUE of -1 the unit sends back 65535.
  if (echoedReg != reg || echoedValue != v) {
    return r.Malformed("the unit echoed register " + HexWord(echoedReg) + " value " + HexWord(echoedValue) +
                       ", not what was written");
  }
  CTable t({"register", "value", "hex"});
  t.Add({HexWord(static_cast<int>(reg)), Dec(v), HexWord(v)});
  r.Print(t);
  return kExitOk;
}

int WriteMulti(Run& r) {
  const std::vector<std::string>& args = r.opt.args;
  if (args.size() < 2) return Usage("write-multi needs REG and at least one BYTE");
  // REG is the first argument, so 1 + 255 arguments are allowed; one more byte would not fit the
  // count byte of the request.
  if (args.size() > 1 + kWriteMultiBytesMax) return Usage("write-multi takes at most 255 bytes (the count is one byte)");
  int64_t reg = 0;
  std::string e = ParseArgument("write-multi", "REG", "0 to 65535", args[0], 0, 65535, reg);
  if (!e.empty()) return Usage(e);
  std::string bytes;
  // Each BYTE is checked before Ask is called, so a bad one late in the list leaves the unit
  // unwritten.
  for (size_t i = 1; i < args.size(); ++i) {
    int64_t b = 0;
    if (!ParseNumber(args[i], 0, 255, b)) return Usage("write-multi: a BYTE is 0 to 255, not '" + args[i] + "'");
    bytes += static_cast<char>(b);
  }
  // Rounded up to whole registers: 3 bytes make (3 + 1) / 2 = 2 registers, while the count byte in
  // the request still says 3.
  const int quantity = static_cast<int>((bytes.size() + 1) / 2);
  Answer a;
  // The body is register and quantity, then the byte count, then the bytes in the order given.
  int rc = r.Ask(regmap::kFcWriteMultiple,
                 Registers(static_cast<int>(reg), quantity) + static_cast<char>(bytes.size()) + bytes, a);
  if (rc != kExitOk) return rc;
  CTable t({"register", "registers", "bytes", "answer"});
  // The answer's data is shown as it came, in hexadecimal.
  t.Add({HexWord(static_cast<int>(reg)), Dec(quantity), Dec(static_cast<int64_t>(bytes.size())), HexBytes(a.data)});
  r.Print(t);
  return kExitOk;
}

}  // namespace query
