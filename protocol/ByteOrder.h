#ifndef PROTOCOL_BYTEORDER_H
#define PROTOCOL_BYTEORDER_H

// Modbus numbers on the wire go high byte first. The one place where bytes become
// 16- and 32-bit numbers and back, for raw buffers and for byte strings alike.
// Callers check that the bytes are there before they read or write them.

#include <stdint.h>

#include <string>

namespace byteorder {

inline uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

inline uint32_t get32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

// The unit's times: seconds since 1970 UTC as a signed 32-bit number.
inline int32_t get32s(const uint8_t* p) { return static_cast<int32_t>(get32(p)); }

// Writes the low 16 bits of value.
inline void put16(uint8_t* out, uint32_t value) {
  out[0] = static_cast<uint8_t>((value >> 8) & 0xFF);
  out[1] = static_cast<uint8_t>(value & 0xFF);
}

inline void put32(uint8_t* out, uint32_t value) {
  put16(out, value >> 16);
  put16(out + 2, value & 0xFFFF);
}

// The same for byte strings: s must hold the bytes at `at`.
inline uint16_t get16(const std::string& s, size_t at) { return get16(reinterpret_cast<const uint8_t*>(s.data()) + at); }
inline uint32_t get32(const std::string& s, size_t at) { return get32(reinterpret_cast<const uint8_t*>(s.data()) + at); }

inline std::string str16(uint32_t value) {
  uint8_t b[2];
  put16(b, value);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

inline std::string str32(uint32_t value) {
  uint8_t b[4];
  put32(b, value);
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

}  // namespace byteorder

#endif
