// Writers of OX3 packet streams.
//
// A packet stream lists every packet slot of an image in stream order (code
// block by code block in the packet order, band by band, pass by pass). A
// slot holds one packet record or is one slot of a run of empty slots, coded
// as one count. Layouts:
//   0  order, 0, count(8), then the records with their header codes inline;
//   2  order, 2, count(8), L(8), the bodies (key and data) of every packet,
//      and at payload offset L the header block: every run code and header
//      code in slot order;
//   3  order, 3, count(8), a group count(8) and the groups, each in the form
//      of layout 2 behind its count (its own L, bodies, header block). This
//      writer writes exactly one group.
// All fixed-width numbers are big-endian. Header codes and run codes are 1 to
// 8 bytes: byte 0 holds the packet/run bit (7), the raw bit (6), a
// continuation bit (5) and value bits 0-4; every later byte a continuation
// bit (7) and the next 7 value bits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "ox3/packet.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

// Builds the header code of `value` (at most HV_OX3_MAX_CODE_VALUE) with the
// first-byte flags `firstFlags` into `out`; answers the number of bytes.
// Uses the fewest bytes: it stops once the bits not yet written are all 0.
unsigned encodeLongHeaderCode(uint64_t value, uint8_t firstFlags,
                              uint8_t out[HV_OX3_MAX_CODE_BYTES]);
inline unsigned encodeHeaderCode(uint64_t value, uint8_t firstFlags,
                                 uint8_t out[HV_OX3_MAX_CODE_BYTES]) {
  if (value < 32) {
    out[0] = static_cast<uint8_t>(firstFlags | value);
    return 1;
  }
  if (value < 4096) {
    out[0] = static_cast<uint8_t>(firstFlags | 0x20 | (value & 0x1F));
    out[1] = static_cast<uint8_t>(value >> 5);
    return 2;
  }
  return encodeLongHeaderCode(value, firstFlags, out);
}

// Bytes gathered for one stream and handed over in large writes.
class HVOX3WriteBuffer {
 public:
  static constexpr size_t kCapacity = 64 * 1024;

  // `stream` is borrowed. A short write fails with `shortWrite`, or with the
  // stream's last error first when `useLastError` is set.
  HVOX3WriteBuffer(HVStream* stream, HVStatus shortWrite, bool useLastError);

  HV_MUST_USE HVStatus put(const uint8_t* bytes, size_t count) {
    if (count <= kCapacity - used_ && bytes_ != nullptr) {
      // Small pieces (header codes, keys, most packets) are copied here.
      std::memcpy(bytes_.get() + used_, bytes, count);
      used_ += count;
      return HV_STATUS_SUCCESS;
    }
    return putSlow(bytes, count);
  }
  HV_MUST_USE HVStatus putByte(uint8_t byte) {
    if (used_ == kCapacity) HV_RETURN_IF_ERROR(flush());
    bytes_[used_++] = byte;
    return HV_STATUS_SUCCESS;
  }
  // Room for `count` more bytes at `room()`, flushing first when needed;
  // null when the buffer could not be made. Follow with commit.
  uint8_t* reserve(size_t count, HVStatus& status) {
    status = HV_STATUS_SUCCESS;
    if (bytes_ == nullptr || count > kCapacity) return nullptr;
    if (count > kCapacity - used_) {
      status = flush();
      if (status != HV_STATUS_SUCCESS) return nullptr;
    }
    return bytes_.get() + used_;
  }
  void commit(size_t count) { used_ += count; }
  HV_MUST_USE HVStatus flush();
  size_t pending() const { return used_; }

 private:
  HV_MUST_USE HVStatus putSlow(const uint8_t* bytes, size_t count);
  HV_MUST_USE HVStatus writeThrough(const uint8_t* bytes, size_t count);

  HVStream* stream_;  // borrowed
  HVStatus shortWrite_;
  bool useLastError_;
  std::unique_ptr<uint8_t[]> bytes_;
  size_t used_ = 0;
};

// The writer of one packet stream into a byte stream. Calling order: start,
// then per slot in slot order writePacket or addEmptyPacket(s), then finish.
class HVOX3StreamPacketWriter : public HVOX3PacketSink {
 public:
  HVOX3StreamPacketWriter(uint32_t order, uint32_t layout, HVStream* output, uint8_t optimizable);
  ~HVOX3StreamPacketWriter() override;

  HV_MUST_USE HVStatus start() override;
  HV_MUST_USE HVStatus writePacket(const HVOX3PacketSlot* slot, const HVOX3Packet& packet) override;
  HV_MUST_USE HVStatus addEmptyPacket() override;
  HV_MUST_USE HVStatus addEmptyPackets(uint64_t n) override;
  HV_MUST_USE HVStatus finish() override;

  // For a stream whose bodies are copied whole from another one: the header
  // code of a packet of `length` bytes of data, whose body (its key bytes,
  // when the output is optimizable, and its data) the copy brings.
  HV_MUST_USE HVStatus writePacketCode(uint64_t length, bool raw);
  // Appends `count` bytes of `input` from `position` on to the bodies (in
  // the kernel when both are files, else read and written);
  // HV_STATUS_OX3_WRITE_ERROR when they cannot be written, the copy's
  // status when the input ends before them.
  HV_MUST_USE HVStatus copyBodies(HVStream& input, int64_t position, uint64_t count);

  // Packets written since start.
  uint64_t packetCount() const { return packetCount_; }
  bool optimizable() const { return optimizable_ != 0; }

 protected:
  HV_MUST_USE virtual HVStatus startBody() = 0;
  HV_MUST_USE virtual HVStatus finishBody() = 0;

  // Sets where bodies and header codes go; both buffers are made here.
  // Header codes share the body buffer when both streams are one.
  void bindStreams(HVStream* body, HVStream* header);
  // Hands every gathered byte to its stream.
  HV_MUST_USE HVStatus flushBuffers();
  HV_MUST_USE HVStatus writeRunCodes(uint64_t count);
  // Appends the header code of `value` to the header buffer.
  HV_MUST_USE HVStatus putCode(uint64_t value, uint8_t firstFlags) {
    HVStatus st = HV_STATUS_SUCCESS;
    uint8_t* at = headerBuffer_->reserve(HV_OX3_MAX_CODE_BYTES, st);
    if (at == nullptr) return putCodeSlow(value, firstFlags, st);
    headerBuffer_->commit(encodeHeaderCode(value, firstFlags, at));
    return HV_STATUS_SUCCESS;
  }
  HV_MUST_USE HVStatus putCodeSlow(uint64_t value, uint8_t firstFlags, HVStatus reserveStatus);
  // Writes the output's bytes at `position` and comes back to where it was.
  HV_MUST_USE HVStatus patchOutput(int64_t position, const uint8_t* bytes, uint32_t count);

  HVStream* output_;  // borrowed
  uint8_t optimizable_;
  int64_t startPosition_ = 0;
  uint64_t pendingEmpty_ = 0;
  uint64_t packetCount_ = 0;
  std::unique_ptr<HVOX3WriteBuffer> bodyBuffer_;
  std::unique_ptr<HVOX3WriteBuffer> separateHeaderBuffer_;
  HVOX3WriteBuffer* headerBuffer_ = nullptr;  // one of the two above
};

// Layout 0: header codes inline with the bodies.
class HVOX3SimplePacketWriter : public HVOX3StreamPacketWriter {
 public:
  HVOX3SimplePacketWriter(uint32_t order, HVStream* output, uint8_t optimizable);

 protected:
  HV_MUST_USE HVStatus startBody() override;
  HV_MUST_USE HVStatus finishBody() override;
};

// Layout 2: bodies in the output, header codes gathered in a second stream
// (a temporary file, or a memory stream of the writer's own) and copied
// behind the bodies by finish.
class HVOX3BufferedPacketWriter : public HVOX3StreamPacketWriter {
 public:
  // `headerStream` is borrowed; null makes the writer use a memory stream of
  // its own. The header codes are gathered from the header stream's position
  // at construction, and a borrowed stream is sought back there on deletion,
  // so that the next image's writer reuses the same bytes.
  HVOX3BufferedPacketWriter(uint32_t order, HVStream* output, HVStream* headerStream,
                            uint8_t optimizable);
  ~HVOX3BufferedPacketWriter() override;

  // Makes the memory stream when none was given and takes the header start.
  // newPacketWriter runs it; start fails when it has not succeeded.
  HV_MUST_USE HVStatus initialize();

 protected:
  HVOX3BufferedPacketWriter(uint32_t order, uint32_t layout, HVStream* output,
                            HVStream* headerStream, uint8_t optimizable);
  HV_MUST_USE HVStatus startBody() override;
  HV_MUST_USE HVStatus finishBody() override;

  // Placeholder bytes before the bodies: 16 for layout 2 (count and L).
  virtual uint32_t headBytes() const { return 16; }
  // Offset from the start position to the L field.
  virtual int64_t offsetFieldDistance() const { return 8; }
  HV_MUST_USE virtual HVStatus patchHead(int64_t headerBlockPosition);

  std::unique_ptr<HVStream> ownedHeaderStream_;
  HVStream* headerStream_;  // borrowed, or ownedHeaderStream_
  int64_t headerStart_ = -1;
  bool initialized_ = false;
};

// Layout 3, written as one group in the layout-2 form.
class HVOX3Type3PacketWriter : public HVOX3BufferedPacketWriter {
 public:
  HVOX3Type3PacketWriter(uint32_t order, HVStream* output, uint8_t optimizable);

 protected:
  uint32_t headBytes() const override { return 24; }
  int64_t offsetFieldDistance() const override { return 16; }
  HV_MUST_USE HVStatus patchHead(int64_t headerBlockPosition) override;
};

// A new writer for the layout, owned by the caller; null for another layout
// or when it cannot be set up. Every writer gets flagA 0 and flagB 1.
// `headerStream` (borrowed, may be null) is used by layout 2 only.
std::unique_ptr<HVOX3StreamPacketWriter> newPacketWriter(uint32_t packetOrder,
                                                         uint32_t packetLayout, HVStream* output,
                                                         HVStream* headerStream,
                                                         uint8_t optimizable);

}  // namespace Halvern
