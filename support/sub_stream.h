// HVSubStream: a window onto the byte range [start, end) of another stream.
//
// Positions seen through the window are relative to its start; reads and
// writes never reach outside it. Every operation first asks the inner stream
// for its position, so that windows sharing one inner stream (made by
// duplicate()) stay correct whatever the others did.
#pragma once

#include <cstdint>
#include <memory>

#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVSubStream final : public HVStream {
 public:
  HVSubStream() = default;
  // Closes the inner stream and deletes it when owned.
  ~HVSubStream() override;
  HVSubStream(const HVSubStream&) = delete;
  HVSubStream& operator=(const HVSubStream&) = delete;

  bool isEOF() override { return eof_; }
  bool isOpen() override;
  HV_MUST_USE HVStatus open() override;
  HV_MUST_USE HVStatus close() override;
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void* buffer, uint32_t count) override;
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override;
  int64_t tell() override;
  // The inner stream's limit, seen from the window's start.
  int64_t positionLimit() const override;
  // A window on the same inner stream and range that does not own it.
  std::unique_ptr<HVStream> duplicate() override;
  HV_MUST_USE HVStatus getLastError() override { return HV_STATUS_FAILURE; }
  const char* getID() override { return "hv_substream:"; }

  // Releases an earlier inner stream first. HV_STATUS_FAILURE when end < start,
  // HV_STATUS_STREAM_INVALID_ARGUMENTS when start is negative (the new inner
  // stream is then not owned).
  HV_MUST_USE virtual HVStatus initialize(HVStream* inner, int64_t start, int64_t end, bool ownsInner);

  int64_t rangeStart() const { return start_; }
  int64_t rangeEnd() const { return end_; }

 private:
  void releaseInner();

  HVStream* inner_ = nullptr;             // borrowed, or the owned stream below
  std::unique_ptr<HVStream> ownedInner_;  // set only when the window owns it
  int64_t start_ = 0;
  int64_t end_ = 0;
  bool eof_ = false;
};

}  // namespace Halvern
