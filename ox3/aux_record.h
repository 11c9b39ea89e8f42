// The auxiliary record of an OX3 image: its world transform, a no-data pixel,
// a background pixel and one further 32-bit value. It is the content of the
// image's type-2 item with item id (3, 0, image id), behind that item's
// 4-byte length.
//
// Byte form (big-endian): a flag byte (bit 0 transform, bit 1 extra word,
// bit 2 no-data pixel, bit 3 background pixel, bits 4-7 zero), then what the
// bits announce in that order: six doubles (x origin, y origin, value 3,
// value 4, x resolution, y resolution), the extra word, and the pixels. A
// pixel is a 16-bit band count, a value code (5 uint8, 6 sint8, 7 uint16,
// 8 sint16; other codes carry no values) and one value per band.
#pragma once

#include <cstdint>
#include <memory>

#include "image/pixel.h"
#include "support/byte_io.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

constexpr uint8_t HV_OX3_AUX_FLAG_TRANSFORM = 0x1;
constexpr uint8_t HV_OX3_AUX_FLAG_EXTRA_WORD = 0x2;
constexpr uint8_t HV_OX3_AUX_FLAG_NODATA = 0x4;
constexpr uint8_t HV_OX3_AUX_FLAG_BACKGROUND = 0x8;
constexpr uint8_t HV_OX3_AUX_FLAG_RESERVED = 0xF0;

class HVOX3AuxRecord {
 public:
  // Everything 0 or null.
  HVOX3AuxRecord();
  HVOX3AuxRecord(const HVOX3AuxRecord& other);
  HVOX3AuxRecord& operator=(const HVOX3AuxRecord& other);
  ~HVOX3AuxRecord();

  // Copies every field, with owned copies of the two pixels.
  void assign(const HVOX3AuxRecord& other);
  // Deletes both pixels.
  void releasePixels();

  bool isPresent() const { return present; }
  // Stores the six values and sets `present`.
  void setTransform(double xOrigin, double yOrigin, double value3, double value4,
                    double xResolution, double yResolution);

  // The byte form; HV_STATUS_OX3_WRITE_ERROR on a short write.
  HV_MUST_USE HVStatus write(HVStream& out) const;
  // Reads the byte form. colourSpaceCode is the image description's
  // colourSpace; it decides the colour space of the pixels made.
  // HV_STATUS_OX3_READ_ERROR on a short read, HV_STATUS_OX3_FORMAT_ERROR for
  // reserved flag bits. Fields read before a failure stay in the record.
  HV_MUST_USE HVStatus read(HVStream& in, uint32_t colourSpaceCode);
  // The same over the bytes of exactly the record.
  HV_MUST_USE HVStatus read(HVByteReader& in, uint32_t colourSpaceCode);

  bool present = false;
  double xOrigin = 0;
  double yOrigin = 0;
  double value3 = 0;
  double value4 = 0;
  double xResolution = 0;
  double yResolution = 0;
  std::unique_ptr<HVPixel> noDataPixel;
  std::unique_ptr<HVPixel> backgroundPixel;
  bool hasExtraWord = false;
  uint32_t extraWord = 0;
};

// A pixel record. Pixels whose type has no value code (32-bit, floating
// point, mixed) are written with code 0 (or 9 / 10 for 32-bit integers) and
// no values.
HV_MUST_USE HVStatus writeAuxPixel(const HVPixel& pixel, HVStream& out);
// Reads a pixel record; codes without values give no pixel (pixel null) and
// status 0. The pixel gets the colour space given, unnamed bands where that
// colour space has no colours of its own, and the record's sample type.
HV_MUST_USE HVStatus readAuxPixel(std::unique_ptr<HVPixel>& pixel, HVStream& in, HVColorSpace colorSpace);
HV_MUST_USE HVStatus readAuxPixel(std::unique_ptr<HVPixel>& pixel, HVByteReader& in,
                      HVColorSpace colorSpace);

}  // namespace Halvern
