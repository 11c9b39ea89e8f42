#include "ox3/packet_code_word.h"

#include "ox3/packet_reader.h"

namespace Halvern {

HVOX3CodeWord classifyCodeWordReference(const uint8_t* p, uint32_t carryIn) {
  HVOX3CodeWord w;
  uint32_t i = carryIn & 1;
  while (i < 8) {
    HVOX3HeaderCode code;
    // Nine bytes are there to read: a code at byte 7 may end in byte 8.
    if (decodeLongHeaderCode(p + i, 9 - i, code) != HV_STATUS_SUCCESS || code.bytes > 2) {
      return HVOX3CodeWord{};
    }
    w.starts |= 1u << i;
    if (code.packet) {
      w.packets |= 1u << i;
      ++w.packetCount;
      w.packetBytes += code.value;
    } else {
      w.runSlots += code.value;
    }
    i += code.bytes;
  }
  w.carryOut = i == 9 ? 1 : 0;
  w.sound = true;
  return w;
}

}  // namespace Halvern
