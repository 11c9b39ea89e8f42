// A scripted in-memory stream for tests of stream users: it can stop
// delivering bytes part-way (a failed read, not the end), refuse writes beyond
// a limit, report a chosen last error, and count its own destruction.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVFakeStream : public HVStream {
 public:
  explicit HVFakeStream(std::vector<uint8_t> bytes = {});
  ~HVFakeStream() override;

  bool isEOF() override { return eof_; }
  bool isOpen() override { return open_; }
  HV_MUST_USE HVStatus open() override;
  HV_MUST_USE HVStatus close() override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override;
  int64_t tell() override;
  std::unique_ptr<HVStream> duplicate() override;
  HV_MUST_USE HVStatus getLastError() override { return lastError; }
  const char* getID() override { return "fake:"; }

  std::vector<uint8_t> bytes;
  // Reads deliver nothing at or beyond this position (without meeting the
  // end): a read failure part-way through the data.
  uint64_t readFailsAt = UINT64_MAX;
  // Writes take nothing at or beyond this position.
  uint64_t writeFailsAt = UINT64_MAX;
  // tell() answers -1 when set.
  bool tellFails = false;
  HVStatus lastError = HV_STATUS_FAILURE;
  // Set to true by the destructor when not null (borrowed).
  bool* destroyed = nullptr;
  // Calls of read() so far.
  uint64_t readCalls = 0;

  // Where the next read or write starts, whether or not tell() answers.
  uint64_t position() const { return pos_; }

 private:
  uint64_t pos_ = 0;
  bool open_ = false;
  bool eof_ = false;
};

}  // namespace Halvern
