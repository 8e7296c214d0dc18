#ifndef TESTS_SUPPORT_CATALOGUE_H
#define TESTS_SUPPORT_CATALOGUE_H

// A data server on a sensor catalogue that the test writes itself, for the programs
// that test the channel up to its dispatcher (DataServerTest,
// DataServerInProcessTest): rows of tbSM in a real-time database made here, and the
// frames of the function-3 reads that list them, with any unit.
#include <string>
#include <vector>

namespace testsupport {

// A row of tbSM: the catalogue query takes State 0 and DataMode 1, and a Kind
// below 3584 unless the type is above 4095.
struct SmRow {
  long long sid;
  long long type;
  int state;
  int dataMode;
  int kind;
};

// A sensor that the catalogue query takes.
SmRow Sensor(long long sid, long long type);
std::vector<SmRow> Sensors(const std::vector<int>& sids, int type = 2304);
// The real-time database with its catalogue table tbSM (without the table when
// withTable is false). Rows are added to an existing table.
void WriteCatalogue(const std::string& path, const std::vector<SmRow>& rows, bool withTable = true);

// first, first + 1, ..., last.
std::vector<int> Range(int first, int last);
// Twelve SIDs, 101 to 112.
const std::vector<int>& Twelve();
// The sensor list's bytes: each SID as a word.
std::string Sids(const std::vector<int>& sids);

// A 12-byte request frame: transaction id, protocol, length 6, unit, function,
// address, quantity.
std::string Request(int tid, int unit, int function, int address, int quantity, int protocol = 0);
std::string CountRequest(int tid, int unit = 1);
// An answer: transaction id, protocol 0, MBAP length, unit, function, one count
// byte (the low 8 bits of the data length), data.
std::string UnitAnswer(int tid, int unit, int function, const std::string& data);
std::string ErrorAnswer(int tid, int unit, int function);
std::string CountAnswer(int tid, int count, int unit = 1);

}  // namespace testsupport

#endif
