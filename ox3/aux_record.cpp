/*
 * Converts the auxiliary record to and from its big-endian byte form. Both read overloads wrap
 * their input in a small source type and go through the same readRecord template, so a stream and
 * a byte reader are parsed by identical rules. The flag byte read first decides which fields
 * follow, and readPixel builds the pixels. Writing takes the reverse path: the flags are derived
 * from the members, then the fields follow in the order the reader expects. That order is the only
 * thing that tells the fields apart, so both sides must change together.
 */
#include "ox3/aux_record.h"

#include <cstring>
#include <new>
#include <vector>

#include "ox3/image_desc.h"

namespace Halvern {

namespace {

constexpr HVStatus kShortRead = HV_STATUS_OX3_READ_ERROR;
constexpr HVStatus kShortWrite = HV_STATUS_OX3_WRITE_ERROR;

// The two places a record is read from, behind one call.
struct StreamSource {
  HVStream& in;
  HV_MUST_USE HVStatus bytes(void* out, uint32_t count) { return readExact(in, out, count, kShortRead); }
};

// Offers the same bytes(out, count) as StreamSource, which is all the read templates ask of a
// source. Each holds only a reference, so the input must outlive it.
struct SpanSource {
  HVByteReader& in;
  HV_MUST_USE HVStatus bytes(void* out, uint32_t count) { return in.bytes(out, count, kShortRead); }
};

// width must be 1 to 8, the size of the local buffer. With width 2 the bytes 01 02 give 0x0102,
// which is 258. After a short read v is 0.
template <typename Source>
HV_MUST_USE HVStatus readBE(Source& src, uint64_t& v, unsigned width) {
  v = 0;
  uint8_t b[8];
  HV_RETURN_IF_ERROR(src.bytes(b, width));
  v = loadBE(b, width);
  return HV_STATUS_SUCCESS;
}

template <typename Source>
HV_MUST_USE HVStatus readDouble(Source& src, double& v) {
  uint64_t bits = 0;
  HV_RETURN_IF_ERROR(readBE(src, bits, 8));
  // The 64 bits are the double's own representation; memcpy moves them over without breaking the
  // aliasing rules. After a short read v keeps its old value.
  std::memcpy(&v, &bits, 8);
  return HV_STATUS_SUCCESS;
}

// A null result means that a nothrow allocation of the pixel failed; readPixel turns it into the
// out-of-memory status.
std::unique_ptr<HVPixel> makePixel(HVColorSpace colorSpace, uint16_t bands, HVDataType type) {
  std::unique_ptr<HVPixel> pixel(new (std::nothrow) HVPixel(colorSpace, bands, type));
  if (pixel == nullptr || bands == 0 || pixel->getDataType() == type) return pixel;
  // A colour space without bands of its own would give 8-bit samples; the
  // record's values need samples of their own type.
  std::vector<HVSample> samples(bands, HVSample(HV_SAMPLECOLOR_UNNAMED, type));
  pixel.reset(new (std::nothrow) HVPixel(colorSpace, bands, type, samples.data()));
  return pixel;
}

template <typename Source>
HV_MUST_USE HVStatus readPixel(std::unique_ptr<HVPixel>& pixel, Source& src, HVColorSpace colorSpace) {
  // Cleared before anything is read, so a failure or a code without values leaves null and not an
  // earlier pixel.
  pixel.reset();
  uint64_t bands = 0;
  uint64_t code = 0;
  HV_RETURN_IF_ERROR(readBE(src, bands, 2));
  HV_RETURN_IF_ERROR(readBE(src, code, 1));
  // At most 65535, so n * 2 below is at most 131070 and fits 32 bits.
  const uint32_t n = static_cast<uint32_t>(bands);
  std::vector<uint8_t> raw;
  std::vector<uint16_t> wide;
  HVDataType type = HV_DATATYPE_NONE;
  switch (code) {
    case HV_OX3_DATATYPE_UINT8:
    case HV_OX3_DATATYPE_SINT8:
      type = code == HV_OX3_DATATYPE_UINT8 ? HV_DATATYPE_UINT8 : HV_DATATYPE_SINT8;
      raw.resize(n);
      HV_RETURN_IF_ERROR(src.bytes(raw.data(), n));
      break;
    case HV_OX3_DATATYPE_UINT16:
    case HV_OX3_DATATYPE_SINT16:
      type = code == HV_OX3_DATATYPE_UINT16 ? HV_DATATYPE_UINT16 : HV_DATATYPE_SINT16;
      raw.resize(size_t{n} * 2);
      HV_RETURN_IF_ERROR(src.bytes(raw.data(), n * 2));
      wide.resize(n);
      // Signed values travel as their bit pattern: the bytes FF FE become 0xFFFE, which is 65534
      // for the unsigned type and -2 for the signed one.
      for (uint32_t i = 0; i < n; ++i) wide[i] = static_cast<uint16_t>(loadBE(&raw[2 * i], 2));
      break;
    // Only the three header bytes have been consumed here, which is also all that writeAuxPixel
    // writes for such a code, so a following pixel is read from the right place.
    default:
      return HV_STATUS_SUCCESS;  // no values, no pixel
  }
  std::unique_ptr<HVPixel> made = makePixel(colorSpace, static_cast<uint16_t>(n), type);
  if (made == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  // Only the 16-bit codes fill `wide`, so its being empty selects the 8-bit setter.
  if (wide.empty()) {
    made->setSampleArray8(raw.data());
  } else {
    made->setSampleArray16(wide.data());
  }
  // Handed over only once the samples are set, so the caller gets no half-filled pixel.
  pixel = std::move(made);
  return HV_STATUS_SUCCESS;
}

template <typename Source>
HV_MUST_USE HVStatus readRecord(HVOX3AuxRecord& rec, Source& src, uint32_t colourSpaceCode) {
  uint64_t flags = 0;
  HV_RETURN_IF_ERROR(readBE(src, flags, 1));
  rec.present = (flags & HV_OX3_AUX_FLAG_TRANSFORM) != 0;
  rec.hasExtraWord = (flags & HV_OX3_AUX_FLAG_EXTRA_WORD) != 0;
  // Checked before any further byte is consumed: flags of 0x11 fail here on bit 4, with `present`
  // already set from bit 0.
  if ((flags & HV_OX3_AUX_FLAG_RESERVED) != 0) return HV_STATUS_OX3_FORMAT_ERROR;
  if (rec.present) {
    HV_RETURN_IF_ERROR(readDouble(src, rec.xOrigin));
    HV_RETURN_IF_ERROR(readDouble(src, rec.yOrigin));
    HV_RETURN_IF_ERROR(readDouble(src, rec.value3));
    HV_RETURN_IF_ERROR(readDouble(src, rec.value4));
    HV_RETURN_IF_ERROR(readDouble(src, rec.xResolution));
    HV_RETURN_IF_ERROR(readDouble(src, rec.yResolution));
  }
  if (rec.hasExtraWord) {
    uint64_t word = 0;
    HV_RETURN_IF_ERROR(readBE(src, word, 4));
    rec.extraWord = static_cast<uint32_t>(word);
  }
  const HVColorSpace colorSpace = colorSpaceFromOX3(colourSpaceCode);
  if ((flags & HV_OX3_AUX_FLAG_NODATA) != 0) {
    // Success can still leave the pointer null, when the pixel's code carries no values. Writing
    // the record again then clears this flag bit.
    HV_RETURN_IF_ERROR(readPixel(rec.noDataPixel, src, colorSpace));
  }
  if ((flags & HV_OX3_AUX_FLAG_BACKGROUND) != 0) {
    HV_RETURN_IF_ERROR(readPixel(rec.backgroundPixel, src, colorSpace));
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace

HVOX3AuxRecord::HVOX3AuxRecord() = default;

// Written by hand because the unique_ptr members cannot be copied. As the class declares its copy
// operations and no move, moving a record copies it too.
HVOX3AuxRecord::HVOX3AuxRecord(const HVOX3AuxRecord& other) { assign(other); }

HVOX3AuxRecord& HVOX3AuxRecord::operator=(const HVOX3AuxRecord& other) {
  assign(other);
  return *this;
}

HVOX3AuxRecord::~HVOX3AuxRecord() = default;

void HVOX3AuxRecord::assign(const HVOX3AuxRecord& other) {
  if (this == &other) return;
  present = other.present;
  xOrigin = other.xOrigin;
  yOrigin = other.yOrigin;
  value3 = other.value3;
  value4 = other.value4;
  xResolution = other.xResolution;
  yResolution = other.yResolution;
  // The copy is complete before reset deletes the pixel held so far.
  noDataPixel.reset(other.noDataPixel ? new HVPixel(*other.noDataPixel) : nullptr);
  backgroundPixel.reset(other.backgroundPixel ? new HVPixel(*other.backgroundPixel) : nullptr);
  hasExtraWord = other.hasExtraWord;
  extraWord = other.extraWord;
}

// A later write then announces neither pixel, since it takes those bits from the pointers.
void HVOX3AuxRecord::releasePixels() {
  noDataPixel.reset();
  backgroundPixel.reset();
}

void HVOX3AuxRecord::setTransform(double xOriginValue, double yOriginValue, double value3Value,
                                  double value4Value, double xResolutionValue,
                                  double yResolutionValue) {
  xOrigin = xOriginValue;
  yOrigin = yOriginValue;
  value3 = value3Value;
  value4 = value4Value;
  xResolution = xResolutionValue;
  yResolution = yResolutionValue;
  present = true;
}

// A record with a transform and a no-data pixel of three uint8 bands has flags 0x1 | 0x4 = 0x5 and
// takes 1 + 48 + 6 = 55 bytes.
HVStatus HVOX3AuxRecord::write(HVStream& out) const {
  uint8_t flags = 0;
  if (present) flags |= HV_OX3_AUX_FLAG_TRANSFORM;
  if (hasExtraWord) flags |= HV_OX3_AUX_FLAG_EXTRA_WORD;
  if (noDataPixel) flags |= HV_OX3_AUX_FLAG_NODATA;
  if (backgroundPixel) flags |= HV_OX3_AUX_FLAG_BACKGROUND;
  HV_RETURN_IF_ERROR(writeU8(out, flags, kShortWrite));
  if (present) {
    HV_RETURN_IF_ERROR(writeF64(out, xOrigin, kShortWrite));
    HV_RETURN_IF_ERROR(writeF64(out, yOrigin, kShortWrite));
    HV_RETURN_IF_ERROR(writeF64(out, value3, kShortWrite));
    HV_RETURN_IF_ERROR(writeF64(out, value4, kShortWrite));
    HV_RETURN_IF_ERROR(writeF64(out, xResolution, kShortWrite));
    HV_RETURN_IF_ERROR(writeF64(out, yResolution, kShortWrite));
  }
  if (hasExtraWord) HV_RETURN_IF_ERROR(writeU32(out, extraWord, kShortWrite));
  // Nothing in a pixel's bytes says which of the two it is; the reader knows only from the flags
  // and from no-data coming first.
  if (noDataPixel) HV_RETURN_IF_ERROR(writeAuxPixel(*noDataPixel, out));
  if (backgroundPixel) HV_RETURN_IF_ERROR(writeAuxPixel(*backgroundPixel, out));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3AuxRecord::read(HVStream& in, uint32_t colourSpaceCode) {
  StreamSource src{in};
  return readRecord(*this, src, colourSpaceCode);
}

HVStatus HVOX3AuxRecord::read(HVByteReader& in, uint32_t colourSpaceCode) {
  SpanSource src{in};
  return readRecord(*this, src, colourSpaceCode);
}

// Collects the whole pixel in one buffer and sends it with a single write.
HVStatus writeAuxPixel(const HVPixel& pixel, HVStream& out) {
  const uint16_t bands = pixel.getNumBands();
  const uint32_t code = ox3DataTypeFromSample(pixel.getDataType());
  std::vector<uint8_t> bytes;
  // An upper bound: three bands reserve 9 bytes, of which 16-bit samples use all and 8-bit samples
  // 6.
  bytes.reserve(3 + size_t{bands} * 2);
  bytes.push_back(static_cast<uint8_t>(bands >> 8));
  bytes.push_back(static_cast<uint8_t>(bands));
  bytes.push_back(static_cast<uint8_t>(code));
  for (uint32_t b = 0; b < bands; ++b) {
    switch (code) {
      case HV_OX3_DATATYPE_UINT8:
      case HV_OX3_DATATYPE_SINT8:
        bytes.push_back(pixel.getUint8(b));
        break;
      case HV_OX3_DATATYPE_UINT16:
      case HV_OX3_DATATYPE_SINT16: {
        const uint16_t v = code == HV_OX3_DATATYPE_UINT16
                               ? pixel.getUint16(b)
                               : static_cast<uint16_t>(pixel.getSint16(b));
        bytes.push_back(static_cast<uint8_t>(v >> 8));
        bytes.push_back(static_cast<uint8_t>(v));
        break;
      }
      default:
        break;
    }
  }
  return writeExact(out, bytes.data(), static_cast<uint32_t>(bytes.size()), kShortWrite);
}

// Reads a pixel on its own, with no flag byte before it, by the same template the record uses.
HVStatus readAuxPixel(std::unique_ptr<HVPixel>& pixel, HVStream& in, HVColorSpace colorSpace) {
  StreamSource src{in};
  return readPixel(pixel, src, colorSpace);
}

HVStatus readAuxPixel(std::unique_ptr<HVPixel>& pixel, HVByteReader& in,
                      HVColorSpace colorSpace) {
  SpanSource src{in};
  return readPixel(pixel, src, colorSpace);
}

}  // namespace Halvern
