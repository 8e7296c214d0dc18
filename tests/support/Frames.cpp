/*
 * Composes requests and expected answers as byte strings, and reads real answers back for
 * comparison. The builders nest: the request and answer helpers assemble a PDU and pass it to
 * Mbap, which adds the header. Reading relies on the same length field that Mbap writes.
 */
#include "tests/support/Frames.h"

#include <stdint.h>

#include "protocol/ByteOrder.h"

namespace testsupport {

std::string W(long v) { return byteorder::str16(static_cast<uint32_t>(v)); }

std::string L(long long v) { return byteorder::str32(static_cast<uint32_t>(v)); }

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += static_cast<char>(x);
  return s;
}

std::string Words(std::initializer_list<int> w) {
  std::string s;
  for (int x : w) s += W(x);
  return s;
}

std::string Mbap(int tid, int unit, const std::string& pdu) {
  // The length also counts the unit byte: the 5-byte PDU of a plain read gives 6, and a frame of
  // 12 bytes.
  return W(tid) + W(0) + W(static_cast<long>(pdu.size()) + 1) + static_cast<char>(unit) + pdu;
}

std::string Req(int tid, int function, int address, int quantity, const std::string& extra) {
  return Mbap(tid, 1, Bytes({function}) + W(address) + W(quantity) + extra);
}

std::string Frame(int tid, int function, const std::string& count, const std::string& data) {
  return Mbap(tid, 1, Bytes({function}) + count + data);
}

std::string Answer(int tid, int function, const std::string& data) {
  // The count wraps but the MBAP length does not: 260 data bytes give a count of 4 and a length of
  // 263.
  return Frame(tid, function, Bytes({static_cast<int>(data.size() & 0xFF)}), data);
}

std::string Answer41(int tid, const std::string& data) {
  return Frame(tid, 0x41, W(static_cast<long>(data.size())), data);
}

std::string Echo6(int tid, int address, int value) { return Frame(tid, 6, "", W(address) + W(value)); }

std::string Window(long from, long to) { return L(from) + L(to); }

std::string ReadFrame(TcpClient& c, Millis deadline) {
  std::string head = c.Read(6, deadline);
  if (head.size() < 6) return head;
  // The length sits at offset 4 of the header, so 00 06 there means 6 more bytes to read.
  return head + c.Read(byteorder::get16(head, 4), deadline);
}

std::string ReadFrames(TcpClient& c, int n, Millis deadline) {
  std::string all;
  for (int i = 0; i < n; ++i) {
    std::string f = ReadFrame(c, deadline);
    all += f;
    if (f.size() < 6) break;
  }
  return all;
}

}  // namespace testsupport
