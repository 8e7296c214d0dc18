// Fuzz target: the data server's frame splitter, the stream whole against the
// stream cut into several receives.
//
// Input: a cut header, then the stream (at most 20487 bytes, what one receive can
// bring). The header's first byte gives the number of cuts (its low 4 bits, 0 to
// 15), followed by that many 16-bit lengths (high byte first): the receives' sizes,
// one after the other, the last receive taking what is left. A length of 0 counts
// as 1; lengths past the stream's end are not used.
//
// The stream goes through CModbusDat0::SplitReceived once as one receive and once
// in the receives the header gives, each behind the bytes the one before kept, as
// the worker's receive step does. The two runs must hand on the same frames to the
// dispatcher (transaction, unit, function, address, quantity and rest, in order)
// and end with the same unfinished frame: its kept bytes and the bytes still to
// drop of a frame too long for the buffer. The dispatcher is not run: the channel
// is never started and only records what it is handed. The trace log is off
// (no log path), so that the runs go at the splitter's own pace: an input of
// 6-byte frames logs thousands of lines; the data_server target runs the log.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/FuzzSupport.h"
#include "gateway/dataserver/ModbusDat0.h"
#include "gateway/io/ModbusIo.h"
#include "protocol/ByteOrder.h"

const char* filename = nullptr;  // the trace log: none

namespace {

constexpr size_t kMaxCuts = 15;

class CutSplitter : public CModbusDat0 {
public:
  // What one run hands on, and the frame it leaves unfinished.
  struct Run {
    std::vector<std::string> frames;  // the fields of each frame handed on, as bytes
    std::string kept;
    long skip = 0;
  };

  // The stream in receives of the sizes given (the last one takes the rest), each
  // at most what the buffer has room for behind the kept bytes.
  Run Feed(const uint8_t* stream, size_t size, const std::vector<size_t>& pieces) {
    m_run = Run();
    PartFrame part;
    size_t at = 0;
    for (size_t k = 0; at < size; ++k) {
      size_t n = k < pieces.size() ? pieces[k] : size - at;
      if (n > size - at) n = size - at;
      const size_t room = static_cast<size_t>(kModbusFrameMax - part.kept);  // kept < kModbusFrameMax
      if (n > room) n = room;
      memcpy(m_buffer.get() + part.kept, stream + at, n);
      SplitReceived(m_buffer.get(), static_cast<int>(n), &part);
      FUZZ_CHECK(part.kept >= 0 && part.kept < kModbusFrameMax && part.skip >= 0 && (part.kept == 0 || part.skip == 0),
                 "after %zu bytes: kept %d, skip %ld", at + n, part.kept, part.skip);
      at += n;
    }
    m_run.kept.assign(reinterpret_cast<const char*>(m_buffer.get()), static_cast<size_t>(part.kept));
    m_run.skip = part.skip;
    return m_run;
  }

  void OnModbusTcpMsg(_sft& sft, int address, int quantity, const uint8_t* rest) override {
    uint8_t fields[9];
    byteorder::put16(fields, static_cast<uint32_t>(sft.t_id));
    fields[2] = static_cast<uint8_t>(sft.slave);
    fields[3] = static_cast<uint8_t>(sft.function);
    byteorder::put16(fields + 4, static_cast<uint32_t>(address));
    byteorder::put16(fields + 6, static_cast<uint32_t>(quantity));
    fields[8] = ':';
    FUZZ_CHECK(m_restAvail >= 0 && m_restAvail < kModbusFrameMax, "rest of %d bytes", m_restAvail);
    std::string frame(reinterpret_cast<const char*>(fields), sizeof fields);
    frame.append(reinterpret_cast<const char*>(rest), static_cast<size_t>(m_restAvail));
    m_run.frames.push_back(frame);
  }

private:
  std::unique_ptr<uint8_t[]> m_buffer{new uint8_t[kModbusFrameMax]};  // the worker's receive buffer
  Run m_run;
};

CutSplitter* g_splitter = nullptr;

std::string Show(const std::string& bytes) {
  return fuzzsupport::Hex(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_splitter = new CutSplitter();  // lives as long as the process
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cuts = data[0] & kMaxCuts;
  const size_t headerSize = 1 + 2 * cuts;
  if (size <= headerSize || size - headerSize > static_cast<size_t>(kModbusFrameMax)) return 0;
  std::vector<size_t> pieces;
  for (size_t k = 0; k < cuts; ++k) {
    const size_t n = byteorder::get16(data + 1 + 2 * k);
    pieces.push_back(n == 0 ? 1 : n);
  }
  const uint8_t* stream = data + headerSize;
  const size_t streamSize = size - headerSize;

  const CutSplitter::Run whole = g_splitter->Feed(stream, streamSize, {});
  const CutSplitter::Run cut = g_splitter->Feed(stream, streamSize, pieces);
  const size_t common = whole.frames.size() < cut.frames.size() ? whole.frames.size() : cut.frames.size();
  for (size_t i = 0; i < common; ++i) {
    FUZZ_CHECK(whole.frames[i] == cut.frames[i], "frame %zu: whole %s, cut %s", i, Show(whole.frames[i]).c_str(),
               Show(cut.frames[i]).c_str());
  }
  FUZZ_CHECK(whole.frames.size() == cut.frames.size(), "whole: %zu frames, cut: %zu", whole.frames.size(),
             cut.frames.size());
  FUZZ_CHECK(whole.kept == cut.kept, "kept whole %s, cut %s", Show(whole.kept).c_str(), Show(cut.kept).c_str());
  FUZZ_CHECK(whole.skip == cut.skip, "to drop whole %ld, cut %ld", whole.skip, cut.skip);
  return 0;
}
