#include "tests/support/Frames.h"

namespace testsupport {

std::string W(long v) { return std::string{static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)}; }

std::string L(long long v) { return W(static_cast<long>((v >> 16) & 0xFFFF)) + W(static_cast<long>(v & 0xFFFF)); }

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

std::string Req(int tid, int function, int address, int quantity, const std::string& extra) {
  return W(tid) + W(0) + W(6 + static_cast<long>(extra.size())) + Bytes({1, function}) + W(address) + W(quantity) +
         extra;
}

std::string Frame(int tid, int function, const std::string& count, const std::string& data) {
  return W(tid) + W(0) + W(2 + static_cast<long>(count.size() + data.size())) + Bytes({1, function}) + count + data;
}

std::string Answer(int tid, int function, const std::string& data) {
  return Frame(tid, function, Bytes({static_cast<int>(data.size() & 0xFF)}), data);
}

std::string Answer41(int tid, const std::string& data) {
  return Frame(tid, 0x41, W(static_cast<long>(data.size())), data);
}

}  // namespace testsupport
