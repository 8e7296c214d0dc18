#ifndef TESTS_SUPPORT_FRAMES_H
#define TESTS_SUPPORT_FRAMES_H

// Modbus TCP frames, built byte for byte for the tests and read whole off a
// connection. Numbers go high byte first (protocol/ByteOrder.h).
#include <initializer_list>
#include <string>

#include "tests/support/Constants.h"
#include "tests/support/TcpClient.h"

namespace testsupport {

std::string W(long v);                             // a big-endian 16-bit word (its low 16 bits)
std::string L(long long v);                        // a big-endian 32-bit number (its low 32 bits)
std::string Bytes(std::initializer_list<int> b);   // the bytes given
std::string Words(std::initializer_list<int> w);   // the words given

// A frame of any unit: MBAP header (transaction, protocol 0, the length of what
// follows), unit, PDU.
std::string Mbap(int tid, int unit, const std::string& pdu);
// A data server request: unit 1, function, address, quantity, then `extra`.
std::string Req(int tid, int function, int address, int quantity, const std::string& extra = "");
// An answer with the given byte-count field: MBAP header, unit 1, function, count, data.
std::string Frame(int tid, int function, const std::string& count, const std::string& data);
// Functions 3, 4, 16 and others: one count byte, the low 8 bits of the data length.
std::string Answer(int tid, int function, const std::string& data);
// Function 0x41: a 2-byte count.
std::string Answer41(int tid, const std::string& data);
// Function 6: the echo of address and value, no count.
std::string Echo6(int tid, int address, int value);
// The time window behind a 0x41 request: two 32-bit times.
std::string Window(long from, long to);

// One whole frame as its MBAP length gives it; what came when the deadline passed
// or the peer closed first.
std::string ReadFrame(TcpClient& c, Millis deadline = kDeadline);
// n frames, one after the other; stops early at a frame cut short.
std::string ReadFrames(TcpClient& c, int n, Millis deadline = kDeadline);

}  // namespace testsupport

#endif
