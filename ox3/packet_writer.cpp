/*
 * Turns a sequence of packets and empty slots into a byte stream that begins with order, layout
 * and a head whose numbers are known only at the end. Packets leave a header code in one buffer
 * and key and data in another, or in the same one when codes are inline. Empty slots are only
 * counted until a packet or finish forces their run out. start writes a provisional head directly
 * to the output; finish flushes the buffers, appends separately gathered codes behind the bodies,
 * and goes back to fill in the head. The output therefore has to be seekable.
 */
#include "ox3/packet_writer.h"

#include <cstring>
#include <limits>
#include <new>

#include "support/byte_io.h"
#include "support/file_stream.h"

namespace Halvern {

namespace {

// Placeholder of layout 2's head, patched by finish.
constexpr uint8_t kPlaceholder[4] = {0xDE, 0xAD, 0xBE, 0xEF};

// The orders newPacketWriter accepts; it answers null for others.
bool knownOrder(uint32_t order) { return order == 1 || order == 5; }

// Packets up to this length are copied into the body buffer in place.
constexpr uint32_t kSmallPacket = 4096;

}  // namespace

// Value bits go out lowest first: 5 in byte 0, then 7 per byte. With flags 0, 5000 gives 0x28,
// 0x9C, 0x01: 8 + 28 * 32 + 1 * 4096. Bits that do not fit in HV_OX3_MAX_CODE_BYTES are dropped
// without an error, so callers must keep to the maximum value.
unsigned encodeLongHeaderCode(uint64_t value, uint8_t firstFlags,
                              uint8_t out[HV_OX3_MAX_CODE_BYTES]) {
  out[0] = static_cast<uint8_t>(firstFlags | (value & 0x1F));
  value >>= 5;
  unsigned n = 1;
  while (value != 0 && n < HV_OX3_MAX_CODE_BYTES) {
    // The continuation bit is set on the previous byte only once another byte is known to follow.
    // It is bit 5 in byte 0 and bit 7 in later bytes.
    out[n - 1] = static_cast<uint8_t>(out[n - 1] | (n == 1 ? 0x20 : 0x80));
    out[n++] = static_cast<uint8_t>(value & 0x7F);
    value >>= 7;
  }
  return n;
}

// ---- HVOX3WriteBuffer --------------------------------------------------------

HVOX3WriteBuffer::HVOX3WriteBuffer(HVStream* stream, HVStatus shortWrite, bool useLastError)
    : stream_(stream),
      shortWrite_(shortWrite),
      useLastError_(useLastError),
      bytes_(new (std::nothrow) uint8_t[kCapacity]) {}

// Sends bytes in parts of at most 1 GiB, so that each count fits the 32-bit argument of write. A
// short write is not retried: it fails at once, and what was already written stays in the stream.
HVStatus HVOX3WriteBuffer::writeThrough(const uint8_t* bytes, size_t count) {
  while (count > 0) {
    const uint32_t part =
        static_cast<uint32_t>(count < (size_t{1} << 30) ? count : (size_t{1} << 30));
    if (stream_->write(bytes, part) != part) {
      if (useLastError_) {
        const HVStatus last = stream_->getLastError();
        if (last != HV_STATUS_SUCCESS) return last;
      }
      return shortWrite_;
    }
    bytes += part;
    count -= part;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3WriteBuffer::flush() {
  if (used_ == 0) return HV_STATUS_SUCCESS;
  const size_t count = used_;
  // Emptied before the write, so bytes whose write failed are not sent a second time by a later
  // flush.
  used_ = 0;
  return writeThrough(bytes_.get(), count);
}

// Reached when the piece does not fit in the remaining room or there is no buffer. Gathered bytes
// are flushed first, since a large piece written directly would otherwise overtake them. A piece
// of kCapacity bytes or more skips the buffer; a smaller one starts the emptied buffer.
HVStatus HVOX3WriteBuffer::putSlow(const uint8_t* bytes, size_t count) {
  if (bytes_ == nullptr) return writeThrough(bytes, count);
  HV_RETURN_IF_ERROR(flush());
  if (count >= kCapacity) return writeThrough(bytes, count);
  std::memcpy(bytes_.get(), bytes, count);
  used_ = count;
  return HV_STATUS_SUCCESS;
}

// ---- HVOX3StreamPacketWriter -------------------------------------------------

HVOX3StreamPacketWriter::HVOX3StreamPacketWriter(uint32_t order, uint32_t layout,
                                                 HVStream* output, uint8_t optimizable)
    : output_(output), optimizable_(optimizable) {
  packetOrder = order;
  packetLayout = layout;
  flagA = 0;
  flagB = 1;
}

HVOX3StreamPacketWriter::~HVOX3StreamPacketWriter() = default;

// With one stream for both, a single shared buffer is what keeps each code directly before its
// body. Two buffers on the same stream would put the bytes in the order of their flushes.
void HVOX3StreamPacketWriter::bindStreams(HVStream* body, HVStream* header) {
  bodyBuffer_ = std::make_unique<HVOX3WriteBuffer>(body, HV_STATUS_OX3_WRITE_ERROR, false);
  if (header == body) {
    separateHeaderBuffer_.reset();
    headerBuffer_ = bodyBuffer_.get();
    return;
  }
  separateHeaderBuffer_ =
      std::make_unique<HVOX3WriteBuffer>(header, HV_STATUS_OX3_WRITE_ERROR, true);
  headerBuffer_ = separateHeaderBuffer_.get();
}

// A shared buffer is flushed once, as the body buffer; separateHeaderBuffer_ is null then.
HVStatus HVOX3StreamPacketWriter::flushBuffers() {
  if (bodyBuffer_ != nullptr) HV_RETURN_IF_ERROR(bodyBuffer_->flush());
  if (separateHeaderBuffer_ != nullptr) HV_RETURN_IF_ERROR(separateHeaderBuffer_->flush());
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3StreamPacketWriter::start() {
  pendingEmpty_ = 0;
  packetCount_ = 0;
  if (output_ == nullptr || bodyBuffer_ == nullptr || headerBuffer_ == nullptr) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const uint8_t lead[2] = {static_cast<uint8_t>(packetOrder), static_cast<uint8_t>(packetLayout)};
  // The lead bytes bypass the buffers, so tell gives the true position behind them. That position,
  // where the head begins, is the origin of the later patches.
  HV_RETURN_IF_ERROR(writeExact(*output_, lead, 2, HV_STATUS_OX3_WRITE_ERROR));
  startPosition_ = output_->tell();
  if (startPosition_ < 0) return HV_STATUS_OX3_WRITE_ERROR;
  return startBody();
}

// Takes over when reserve gave no room. An error in reserveStatus means that the flush failed and
// is passed on; success means that there is no buffer, and the code is built locally and written
// through put.
HVStatus HVOX3StreamPacketWriter::putCodeSlow(uint64_t value, uint8_t firstFlags,
                                              HVStatus reserveStatus) {
  HV_RETURN_IF_ERROR(reserveStatus);
  uint8_t code[HV_OX3_MAX_CODE_BYTES];
  const unsigned n = encodeHeaderCode(value, firstFlags, code);
  return headerBuffer_->put(code, n);
}

HVStatus HVOX3StreamPacketWriter::writeRunCodes(uint64_t count) {
  // A run longer than a code holds is written as several runs; readers add
  // consecutive runs up.
  while (count > 0) {
    const uint64_t part = count < HV_OX3_MAX_CODE_VALUE ? count : HV_OX3_MAX_CODE_VALUE;
    // Flags 0 leave the packet bit clear, which marks the code as a run.
    HV_RETURN_IF_ERROR(putCode(part, 0));
    count -= part;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3StreamPacketWriter::writePacket(const HVOX3PacketSlot* /*slot*/,
                                              const HVOX3Packet& packet) {
  if (headerBuffer_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (packet.length != 0 && packet.data == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  // The codes must stand in slot order, so the empty slots before this packet are written ahead of
  // its code.
  if (pendingEmpty_ != 0) {
    HV_RETURN_IF_ERROR(writeRunCodes(pendingEmpty_));
    pendingEmpty_ = 0;
  }
  const uint8_t first =
      static_cast<uint8_t>(HV_OX3_CODE_PACKET | (packet.isRaw() ? HV_OX3_CODE_RAW : 0));
  HV_RETURN_IF_ERROR(putCode(packet.length, first));
  const size_t keyBytes = optimizable_ != 0 ? 2 : 0;
  // Key and data of a small packet straight into the body buffer.
  HVStatus st = HV_STATUS_SUCCESS;
  // Reserves the largest small record, 4096 data bytes and 2 key bytes, whatever the actual
  // length. A null result with a good status, as for a longer packet, leads to the separate puts
  // below.
  uint8_t* at = packet.length <= kSmallPacket ? bodyBuffer_->reserve(kSmallPacket + 2, st) : nullptr;
  HV_RETURN_IF_ERROR(st);
  if (at != nullptr) {
    // The key is stored even when the output has none. keyBytes is 0 then, so the data is copied
    // over it and commit counts only the data; a 10-byte packet commits 10 bytes, or 12 with its
    // key.
    at[0] = static_cast<uint8_t>(packet.key >> 8);
    at[1] = static_cast<uint8_t>(packet.key);
    if (packet.length != 0) std::memcpy(at + keyBytes, packet.data, packet.length);
    bodyBuffer_->commit(keyBytes + packet.length);
    ++packetCount_;
    return HV_STATUS_SUCCESS;
  }
  if (keyBytes != 0) {
    const uint8_t key[2] = {static_cast<uint8_t>(packet.key >> 8),
                            static_cast<uint8_t>(packet.key)};
    HV_RETURN_IF_ERROR(bodyBuffer_->put(key, 2));
  }
  if (packet.length != 0) HV_RETURN_IF_ERROR(bodyBuffer_->put(packet.data, packet.length));
  ++packetCount_;
  return HV_STATUS_SUCCESS;
}

// Only counts, so that neighbouring empty slots end up in one run. A full counter is left to
// addEmptyPackets, which writes the run out first.
HVStatus HVOX3StreamPacketWriter::addEmptyPacket() {
  if (pendingEmpty_ == std::numeric_limits<uint64_t>::max()) return addEmptyPackets(1);
  ++pendingEmpty_;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3StreamPacketWriter::addEmptyPackets(uint64_t n) {
  // Compares against the room left, because the sum itself could wrap around. When n does not fit,
  // the pending run is written and n begins a new one, which readers add to it.
  if (n > std::numeric_limits<uint64_t>::max() - pendingEmpty_) {
    if (headerBuffer_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
    HV_RETURN_IF_ERROR(writeRunCodes(pendingEmpty_));
    pendingEmpty_ = 0;
  }
  pendingEmpty_ += n;
  return HV_STATUS_SUCCESS;
}

// Writes the code and counts the packet but adds nothing to the bodies. As in writePacket, length
// leaves out the key bytes.
HVStatus HVOX3StreamPacketWriter::writePacketCode(uint64_t length, bool raw) {
  if (headerBuffer_ == nullptr || length > HV_OX3_MAX_CODE_VALUE) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  if (pendingEmpty_ != 0) {
    HV_RETURN_IF_ERROR(writeRunCodes(pendingEmpty_));
    pendingEmpty_ = 0;
  }
  HV_RETURN_IF_ERROR(
      putCode(length, static_cast<uint8_t>(HV_OX3_CODE_PACKET | (raw ? HV_OX3_CODE_RAW : 0))));
  ++packetCount_;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3StreamPacketWriter::copyBodies(HVStream& input, int64_t position, uint64_t count) {
  if (bodyBuffer_ == nullptr || output_ == nullptr || position < 0) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  // The copy goes to the output past the buffer, so bodies gathered earlier must be written first
  // to stay in front.
  HV_RETURN_IF_ERROR(bodyBuffer_->flush());
  uint64_t done = 0;
  auto* from = dynamic_cast<HVFile64Stream*>(&input);
  auto* to = dynamic_cast<HVFile64Stream*>(output_);
  // done tells how far the file copy came, and the loop below brings the rest. For 100 bytes with
  // 60 done, the input is sought to position + 60 and 40 more are due. When either stream is not a
  // file, done stays 0.
  if (from != nullptr && to != nullptr &&
      from->copyRangeTo(*to, position, count, done) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  if (done == count) return HV_STATUS_SUCCESS;
  // The rest by reading and writing.
  if (input.seek(position + static_cast<int64_t>(done), HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  const int64_t before = output_->tell();
  HV_RETURN_IF_ERROR(copyStreamBytes(output_, &input, count - done));
  const int64_t after = output_->tell();
  // The output must have advanced by exactly the bytes due, or the bodies would no longer match
  // their codes.
  if (before < 0 || after < 0 || static_cast<uint64_t>(after - before) != count - done) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  return HV_STATUS_SUCCESS;
}

// The last run is written before the flush, and the flush comes before finishBody, which relies on
// the stream positions and reads the gathered codes back.
HVStatus HVOX3StreamPacketWriter::finish() {
  if (headerBuffer_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (pendingEmpty_ != 0) {
    HV_RETURN_IF_ERROR(writeRunCodes(pendingEmpty_));
    pendingEmpty_ = 0;
  }
  HV_RETURN_IF_ERROR(flushBuffers());
  return finishBody();
}

// Writes past the buffers, so they must have been flushed. Returning to the old position leaves
// the output at the end of the packet stream, ready for whatever follows.
HVStatus HVOX3StreamPacketWriter::patchOutput(int64_t position, const uint8_t* bytes,
                                              uint32_t count) {
  const int64_t back = output_->tell();
  if (back < 0) return HV_STATUS_OX3_WRITE_ERROR;
  if (output_->seek(position, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  HV_RETURN_IF_ERROR(writeExact(*output_, bytes, count, HV_STATUS_OX3_WRITE_ERROR));
  if (output_->seek(back, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return HV_STATUS_OX3_WRITE_ERROR;
  return HV_STATUS_SUCCESS;
}

// ---- layout 0 ----------------------------------------------------------------

HVOX3SimplePacketWriter::HVOX3SimplePacketWriter(uint32_t order, HVStream* output,
                                                 uint8_t optimizable)
    : HVOX3StreamPacketWriter(order, 0, output, optimizable) {
  bindStreams(output, output);
}

HVStatus HVOX3SimplePacketWriter::startBody() {
  uint8_t placeholder[8] = {};
  // Keeps room for the count, which finishBody fills in.
  return writeExact(*output_, placeholder, 8, HV_STATUS_OX3_WRITE_ERROR);
}

HVStatus HVOX3SimplePacketWriter::finishBody() {
  uint8_t count[8];
  // Counts packets, not empty slots; 300 packets end in the bytes 0x01, 0x2C.
  storeBE(count, packetCount_, 8);
  return patchOutput(startPosition_, count, 8);
}

// ---- layout 2 ----------------------------------------------------------------

HVOX3BufferedPacketWriter::HVOX3BufferedPacketWriter(uint32_t order, HVStream* output,
                                                     HVStream* headerStream,
                                                     uint8_t optimizable)
    : HVOX3BufferedPacketWriter(order, 2, output, headerStream, optimizable) {}

HVOX3BufferedPacketWriter::HVOX3BufferedPacketWriter(uint32_t order, uint32_t layout,
                                                     HVStream* output, HVStream* headerStream,
                                                     uint8_t optimizable)
    : HVOX3StreamPacketWriter(order, layout, output, optimizable), headerStream_(headerStream) {}

HVOX3BufferedPacketWriter::~HVOX3BufferedPacketWriter() {
  if (ownedHeaderStream_ != nullptr) {
    (void)ownedHeaderStream_->close();  // destructor
    return;
  }
  // headerStart_ stays -1 until initialize has accepted the stream, so a borrowed stream it
  // refused is not moved.
  if (headerStream_ != nullptr && headerStart_ >= 0) {
    (void)headerStream_->seek(headerStart_, HV_SEEK_BEGIN);  // destructor
  }
}

HVStatus HVOX3BufferedPacketWriter::initialize() {
  if (initialized_) return HV_STATUS_OX3_STATUS_INVALID;
  if (output_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  if (headerStream_ == nullptr) {
    ownedHeaderStream_ = newMemoryStream();
    if (ownedHeaderStream_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
    headerStream_ = ownedHeaderStream_.get();
  }
  // Codes sent to the output itself would land among the bodies instead of behind them.
  if (headerStream_ == output_) return HV_STATUS_OX3_BAD_ARGUMENT;
  headerStart_ = headerStream_->tell();
  if (headerStart_ < 0) return HV_STATUS_OX3_WRITE_ERROR;
  bindStreams(output_, headerStream_);
  initialized_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3BufferedPacketWriter::startBody() {
  if (!initialized_) return HV_STATUS_OX3_BAD_ARGUMENT;
  // Only the long header codes with an 8-byte L are written: a 4-byte L would
  // be read back against another origin.
  if (flagB != 1) return HV_STATUS_OX3_BAD_ARGUMENT;
  // A repeated start overwrites the codes of the previous one.
  if (headerStream_->seek(headerStart_, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  // 24 bytes is the largest headBytes here, that of layout 3; a larger head needs a larger array.
  uint8_t head[24];
  const uint32_t n = headBytes();
  for (uint32_t i = 0; i < n; ++i) head[i] = kPlaceholder[i & 3];
  return writeExact(*output_, head, n, HV_STATUS_OX3_WRITE_ERROR);
}

HVStatus HVOX3BufferedPacketWriter::patchHead(int64_t headerBlockPosition) {
  uint8_t head[16];
  storeBE(head, packetCount_, 8);
  // L counts from the payload's first byte, two bytes before the start.
  storeBE(head + 8, static_cast<uint64_t>(headerBlockPosition - startPosition_ + 2), 8);
  return patchOutput(startPosition_, head, 16);
}

HVStatus HVOX3BufferedPacketWriter::finishBody() {
  // The bodies are all flushed, so the output's position is where the header block begins.
  const int64_t headerBlock = output_->tell();
  if (headerBlock < 0) return HV_STATUS_OX3_WRITE_ERROR;
  const int64_t headerEnd = headerStream_->tell();
  // headerStart_ is not negative, so this also catches a failed tell.
  if (headerEnd < headerStart_) return HV_STATUS_OX3_WRITE_ERROR;
  if (headerStream_->seek(headerStart_, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  const uint64_t codeBytes = static_cast<uint64_t>(headerEnd - headerStart_);
  HV_RETURN_IF_ERROR(copyStreamBytes(output_, headerStream_, codeBytes));
  // The copy reports success when the source ends early; a header block that
  // is not complete would be a corrupt stream.
  const int64_t copiedEnd = output_->tell();
  if (copiedEnd < 0 || static_cast<uint64_t>(copiedEnd - headerBlock) != codeBytes) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  if (headerStream_->seek(headerEnd, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_OX3_WRITE_ERROR;
  }
  // Patched last: when an earlier step fails, the head still holds the placeholder.
  return patchHead(headerBlock);
}

// ---- layout 3 ----------------------------------------------------------------

HVOX3Type3PacketWriter::HVOX3Type3PacketWriter(uint32_t order, HVStream* output,
                                               uint8_t optimizable)
    : HVOX3BufferedPacketWriter(order, 3, output, nullptr, optimizable) {}

HVStatus HVOX3Type3PacketWriter::patchHead(int64_t headerBlockPosition) {
  uint8_t head[24];
  storeBE(head, packetCount_, 8);
  // The group count, always one.
  storeBE(head + 8, 1, 8);
  // A group's L counts from ten bytes before the group's first byte.
  const int64_t groupStart = startPosition_ + offsetFieldDistance();
  // With the payload at 0, groupStart is 18 and the bodies begin at 26. After 100 body bytes the
  // header block lies at 126, and L = 126 - 18 + 10 = 118, the same as for equal bodies in layout
  // 2.
  storeBE(head + 16, static_cast<uint64_t>(headerBlockPosition - groupStart + 10), 8);
  return patchOutput(startPosition_, head, 24);
}

// ---- factory -------------------------------------------------------------------

std::unique_ptr<HVOX3StreamPacketWriter> newPacketWriter(uint32_t packetOrder,
                                                         uint32_t packetLayout, HVStream* output,
                                                         HVStream* headerStream,
                                                         uint8_t optimizable) {
  if (!knownOrder(packetOrder) || output == nullptr) return nullptr;
  if (packetLayout == 0) {
    return std::unique_ptr<HVOX3StreamPacketWriter>(
        new (std::nothrow) HVOX3SimplePacketWriter(packetOrder, output, optimizable));
  }
  // Held by the derived type because initialize is not part of the base class.
  std::unique_ptr<HVOX3BufferedPacketWriter> writer;
  if (packetLayout == 2) {
    writer.reset(new (std::nothrow)
                     HVOX3BufferedPacketWriter(packetOrder, output, headerStream, optimizable));
  } else if (packetLayout == 3) {
    writer.reset(new (std::nothrow) HVOX3Type3PacketWriter(packetOrder, output, optimizable));
  }
  if (writer == nullptr) return nullptr;
  // start needs the buffers that initialize binds. On failure the writer is deleted here and the
  // caller gets null without the status.
  if (writer->initialize() != HV_STATUS_SUCCESS) return nullptr;
  return writer;
}

}  // namespace Halvern
