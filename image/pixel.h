// What one pixel of an image is made of, and single pixel values.
//
// HVSample is one band: data type, colour and one value. HVPixel is a pixel
// layout (colour space and one sample per band); it also carries an image's
// special pixels (background, no-data, minimum, maximum). HVPixelLookupTable
// is a colour map: a layout with a band-major table of entries. All three are
// small values, copied freely and owned by whoever holds them.
//
// Accessors never touch bytes that a sample or pixel does not have: a value
// wider than the sample is stored truncated to the sample's bytes and read
// back zero-extended, and a band index out of range reads 0 and writes
// nothing.
#pragma once

#include <cstdint>
#include <vector>

#include "support/status.h"

namespace Halvern {

// The data type of a sample.
enum HVDataType : uint32_t {
  HV_DATATYPE_NONE = 0,
  HV_DATATYPE_UINT8 = 1,
  HV_DATATYPE_SINT8 = 2,
  HV_DATATYPE_UINT16 = 3,
  HV_DATATYPE_SINT16 = 4,
  HV_DATATYPE_UINT32 = 5,
  HV_DATATYPE_SINT32 = 6,
  HV_DATATYPE_FLOAT32 = 7,
  HV_DATATYPE_FLOAT64 = 8,
  HV_DATATYPE_UINT64 = 9,
  HV_DATATYPE_SINT64 = 10,
};

// The colour space of a pixel.
enum HVColorSpace : uint32_t {
  HV_COLORSPACE_UNKNOWN = 0,
  HV_COLORSPACE_RGB = 1,
  HV_COLORSPACE_CMYK = 3,
  HV_COLORSPACE_GREYSCALE = 4,
  HV_COLORSPACE_THREE_BANDS = 6,
  HV_COLORSPACE_FOUR_BANDS = 7,
  HV_COLORSPACE_MULTIBAND = 8,
};

// The colour of one band.
enum HVSampleColor : uint32_t {
  HV_SAMPLECOLOR_NONE = 0,
  HV_SAMPLECOLOR_RED = 1,
  HV_SAMPLECOLOR_GREEN = 2,
  HV_SAMPLECOLOR_BLUE = 3,
  HV_SAMPLECOLOR_CYAN = 4,
  HV_SAMPLECOLOR_MAGENTA = 5,
  HV_SAMPLECOLOR_YELLOW = 6,
  HV_SAMPLECOLOR_BLACK = 7,
  HV_SAMPLECOLOR_GREY = 8,
  HV_SAMPLECOLOR_UNNAMED = 9,
};

// Bytes of one sample of the type: 1, 2, 4 or 8; 0 for codes outside 1 to 10.
uint32_t dataTypeByteSize(HVDataType type);

class HVSample {
 public:
  // The largest byte size of any data type.
  static constexpr uint32_t kMaxBytes = 8;

  // Unsigned 8-bit, unnamed, value 0, 8 bits.
  HVSample();
  // Byte size and bits from the data type; the value copied from `value`
  // (byte-size bytes, machine order) or zero.
  HVSample(HVSampleColor color, HVDataType type, const void* value = nullptr);
  HVSample(const HVSample& other);
  HVSample& operator=(const HVSample& other);
  virtual ~HVSample();

  // Copies colour, data type, bits, byte size and value.
  virtual void assign(const HVSample& other);

  const uint8_t* getValuePtr() const { return value_; }
  uint8_t* getValuePtr() { return value_; }
  uint32_t getByteSize() const { return byteSize_; }
  uint32_t getBits() const { return bits_; }
  HVDataType getDataType() const { return dataType_; }
  HVSampleColor getColor() const { return color_; }
  // The precision; the readers set it from the image's bits per sample.
  void setBits(uint32_t bits) { bits_ = bits; }

  // The minimum or maximum of the data type (for floating-point types the
  // smallest positive normal and the largest finite value); a type outside 1
  // to 10 leaves the value unchanged.
  void setToMinimum();
  void setToMaximum();

  // Store 1, 2 or 4 bytes (machine order) at the start of the value.
  void setValue8(uint8_t v);
  void setValue16(uint16_t v);
  void setValue32(uint32_t v);
  // The first byte as signed, the first 2 bytes as signed, the first 4 bytes
  // as a 32-bit float.
  int8_t getValue8() const;
  int16_t getValue16() const;
  float getFloat32() const;

 private:
  void store(const void* bytes, uint32_t count);

  uint8_t value_[kMaxBytes] = {};  // bytes past byteSize_ stay 0
  uint32_t byteSize_ = 1;
  uint32_t bits_ = 8;
  HVDataType dataType_ = HV_DATATYPE_UINT8;
  HVSampleColor color_ = HV_SAMPLECOLOR_UNNAMED;
};

class HVPixel {
 public:
  // An empty layout: no bands, colour space unknown.
  HVPixel();
  // With samples, band i is a copy of samples[i]. Without, the bands are made
  // from the colour space: RGB red/green/blue, CMYK cyan/magenta/yellow/black,
  // greyscale grey, the unnamed kinds and multiband unnamed, each of the data
  // type with value 0; bands beyond the colour space's own are unnamed. Any
  // other colour space gives unsigned 8-bit unnamed bands, whatever the type.
  HVPixel(HVColorSpace colorSpace, uint16_t bandCount, HVDataType type,
          const HVSample* samples = nullptr);
  HVPixel(const HVPixel& other);
  HVPixel& operator=(const HVPixel& other);
  virtual ~HVPixel();

  // Replaces colour space, band count and all samples by copies.
  virtual void assign(const HVPixel& other);

  uint16_t getNumBands() const { return bandCount_; }
  HVColorSpace getColorSpace() const { return colorSpace_; }
  // The band's sample; null for an index out of range.
  const HVSample* getSample(uint32_t band) const;
  HVSample* getSample(uint32_t band);
  const uint8_t* getSampleValuePtr(uint32_t band) const;
  uint8_t* getSampleValuePtr(uint32_t band);

  // The data type of band 0 when every band has it, else 0 (also without
  // bands).
  HVDataType getDataType() const;
  // Sum of the bands' byte sizes.
  uint32_t getTotalBytes() const;

  // The band's value read as that type (0 for an index out of range).
  uint8_t getUint8(uint32_t band) const;
  uint16_t getUint16(uint32_t band) const;
  int16_t getSint16(uint32_t band) const;
  float getFloat32(uint32_t band) const;

  // Every band to the minimum or maximum of its own data type.
  void setAllToMinimum();
  void setAllToMaximum();
  // Every band to one value.
  void setSampleValues8(uint8_t v);
  void setSampleValues16(uint16_t v);
  void setSampleValues32(uint32_t v);
  // Band i from values[i]; `values` holds getNumBands() elements.
  void setSampleArray8(const uint8_t* values);
  void setSampleArray16(const uint16_t* values);
  void setSampleArray32(const uint32_t* values);

  // 0 when both have the same data type, colour space and band count, checked
  // in that order: HV_STATUS_IMAGE_MISMATCH_DATATYPE,
  // HV_STATUS_IMAGE_MISMATCH_COLORSPACE, HV_STATUS_IMAGE_MISMATCH_BANDS.
  HV_MUST_USE HVStatus checkCompatible(const HVPixel& other) const;

 private:
  std::vector<HVSample> samples_;
  uint16_t bandCount_ = 0;
  HVColorSpace colorSpace_ = HV_COLORSPACE_UNKNOWN;
};

// A colour map: a pixel layout with entryCount entries per band, band-major
// (band b of entry i at b * entryCount + i). Tables exist for layouts of the
// types uint8, sint8, uint16, sint16 and float32 only. An allocation failure,
// or a table whose byte size does not fit memory, throws HVUtilException
// with HV_STATUS_NO_MEMORY.
class HVPixelLookupTable : public HVPixel {
 public:
  // Copies the layout and allocates a zeroed table of its data type.
  HVPixelLookupTable(const HVPixel& layout, uint32_t entryCount);
  HVPixelLookupTable(const HVPixelLookupTable& other);
  HVPixelLookupTable& operator=(const HVPixelLookupTable& other);
  ~HVPixelLookupTable() override;

  // HVPixel::assign (inherited) copies only the layout; the tables stay.

  uint32_t getEntryCount() const { return entryCount_; }
  // The current table (elements of its data type); null when there is none.
  const void* getTable() const;
  // Its byte size; 0 when there is none.
  uint64_t getTableBytes() const;

  // Allocates the table of the layout's data type anew, makes it current and
  // fills it from `values` (band-major, entryCount * bands elements of the
  // type) or with zeros. A layout without a table type leaves no table.
  void setEntries(const void* values = nullptr);
  // Entry `entry` of each band b becomes band b of the pixel, read as the
  // table's type. An entry out of range, or bands the table or pixel lack,
  // are left alone.
  void setEntry(uint32_t entry, const HVPixel& pixel);

 private:
  void allocateTable(HVDataType type, const void* values);

  uint32_t entryCount_ = 0;
  HVDataType tableType_ = HV_DATATYPE_NONE;  // type of the current table
  uint16_t tableBands_ = 0;                  // bands the current table holds
  std::vector<uint8_t> uint8Table_;
  std::vector<int8_t> sint8Table_;
  std::vector<uint16_t> uint16Table_;
  std::vector<int16_t> sint16Table_;
  std::vector<float> float32Table_;
};

}  // namespace Halvern
