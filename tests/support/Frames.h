#ifndef TESTS_SUPPORT_FRAMES_H
#define TESTS_SUPPORT_FRAMES_H

// Modbus TCP frames of the data server, built byte for byte for the tests.
#include <initializer_list>
#include <string>

namespace testsupport {

std::string W(long v);                             // a big-endian 16-bit word
std::string L(long long v);                        // a big-endian 32-bit number
std::string Bytes(std::initializer_list<int> b);   // the bytes given
std::string Words(std::initializer_list<int> w);   // the words given

// A request: MBAP header with the length of what follows, unit 1, function,
// address, quantity, then `extra`.
std::string Req(int tid, int function, int address, int quantity, const std::string& extra = "");
// An answer with the given byte-count field: MBAP header, unit 1, function, count, data.
std::string Frame(int tid, int function, const std::string& count, const std::string& data);
// Functions 3, 4, 16 and others: one count byte, the low 8 bits of the data length.
std::string Answer(int tid, int function, const std::string& data);
// Function 0x41: a 2-byte count.
std::string Answer41(int tid, const std::string& data);

}  // namespace testsupport

#endif
