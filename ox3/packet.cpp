/*
 * Keeps a packet's owned flag in step with its data pointer, so that a buffer has one owner, and
 * runs a task's step between its writer's start and finish.
 */
#include "ox3/packet.h"

#include <new>

namespace Halvern {

void HVOX3Packet::adoptData(std::unique_ptr<uint8_t[]> bytes, uint32_t count) {
  releaseData();
  data = bytes.release();
  length = count;
  flags = static_cast<uint8_t>(flags | HV_OX3_PACKET_OWNED | HV_OX3_PACKET_LOADED);
}

void HVOX3Packet::shallowCopyFrom(const HVOX3Packet& other) {
  // Without this test a self-copy would release its own bytes and end up with none.
  if (this == &other) return;
  releaseData();
  data = other.data;
  length = other.length;
  key = other.key;
  flags = static_cast<uint8_t>(other.flags & ~HV_OX3_PACKET_OWNED);
}

std::unique_ptr<uint8_t[]> HVOX3Packet::allocateData(uint32_t count) {
  if (count == 0) return nullptr;
  return std::unique_ptr<uint8_t[]>(new (std::nothrow) uint8_t[count]);
}

void HVOX3Packet::freeData(uint8_t* bytes) { delete[] bytes; }

HVStatus HVOX3PacketWriteTask::write(HVStream& output) {
  if (writer_ == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  HV_RETURN_IF_ERROR(writer_->start());
  // A failed step returns here, so finish runs only after success.
  HV_RETURN_IF_ERROR(step(output));
  return writer_->finish();
}

}  // namespace Halvern
