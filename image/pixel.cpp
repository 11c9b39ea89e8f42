/*
 * Holds the values and layouts of single pixels and moves typed values in and out of raw bytes.
 * The typed setters and getters of a sample copy bytes through storeValue and loadValue, without
 * numeric conversion. A pixel forwards its per-band work to a vector of samples. The lookup table
 * adds one typed vector, picked from the layout's data type by allocateTable and filled by
 * setEntries or setEntry. Layout and table are separate state: once the inherited assign has
 * changed the layout, setEntries must run before the table matches it again.
 */
#include "image/pixel.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "support/exception.h"

namespace Halvern {

namespace {

// Bands and colours of the layouts that a colour space makes by itself.
struct ColorSpaceBands {
  HVColorSpace space;
  uint32_t count;
  HVSampleColor colors[4];
};

// A row's presence matters as much as its colours: without given samples, only a listed colour
// space yields bands of the requested data type. Multiband is therefore listed with count 0, which
// makes its bands unnamed but still typed.
constexpr ColorSpaceBands kColorSpaceBands[] = {
    {HV_COLORSPACE_RGB, 3, {HV_SAMPLECOLOR_RED, HV_SAMPLECOLOR_GREEN, HV_SAMPLECOLOR_BLUE}},
    {HV_COLORSPACE_CMYK,
     4,
     {HV_SAMPLECOLOR_CYAN, HV_SAMPLECOLOR_MAGENTA, HV_SAMPLECOLOR_YELLOW,
      HV_SAMPLECOLOR_BLACK}},
    {HV_COLORSPACE_GREYSCALE, 1, {HV_SAMPLECOLOR_GREY}},
    {HV_COLORSPACE_THREE_BANDS,
     3,
     {HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED}},
    {HV_COLORSPACE_FOUR_BANDS,
     4,
     {HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED, HV_SAMPLECOLOR_UNNAMED,
      HV_SAMPLECOLOR_UNNAMED}},
    {HV_COLORSPACE_MULTIBAND, 0, {}},
};

const ColorSpaceBands* findColorSpace(HVColorSpace space) {
  for (const auto& entry : kColorSpaceBands) {
    if (entry.space == space) return &entry;
  }
  return nullptr;
}

// Overwrites only the first min(sizeof(T), byte size) bytes and leaves the rest as they were. On a
// little-endian machine 0x1234 put into an 8-bit sample leaves 0x34, while an 8-bit 5 put into a
// 32-bit sample holding 0x100 gives 0x105.
template <typename T>
void storeValue(HVSample& s, T v) {
  // store() keeps to the sample's own bytes.
  uint8_t bytes[sizeof(T)];
  std::memcpy(bytes, &v, sizeof(T));
  const uint32_t n = std::min<uint32_t>(sizeof(T), s.getByteSize());
  std::memcpy(s.getValuePtr(), bytes, n);
}

// T may be at most kMaxBytes wide, since sizeof(T) bytes are read whatever the sample's size. The
// sign is not extended: a signed 8-bit -1 read as int16_t gives 255 on a little-endian machine.
template <typename T>
T loadValue(const HVSample& s) {
  // Bytes past the sample's size are kept 0, so this reads zero-extended.
  T v;
  std::memcpy(&v, s.getValuePtr(), sizeof(T));
  return v;
}

template <typename T>
void resizeTable(std::vector<T>& table, uint64_t count, const void* values) {
  try {
    // Zeroing comes before the copy, so `values` must not point into this same table: its content
    // would be gone.
    table.assign(static_cast<size_t>(count), T{});
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  } catch (const std::length_error&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  if (values != nullptr && count != 0) {
    std::memcpy(table.data(), values, static_cast<size_t>(count) * sizeof(T));
  }
}

}  // namespace

uint32_t dataTypeByteSize(HVDataType type) {
  switch (type) {
    case HV_DATATYPE_UINT8:
    case HV_DATATYPE_SINT8:
      return 1;
    case HV_DATATYPE_UINT16:
    case HV_DATATYPE_SINT16:
      return 2;
    case HV_DATATYPE_UINT32:
    case HV_DATATYPE_SINT32:
    case HV_DATATYPE_FLOAT32:
      return 4;
    case HV_DATATYPE_FLOAT64:
    case HV_DATATYPE_UINT64:
    case HV_DATATYPE_SINT64:
      return 8;
    default:
      // The 0 doubles as a mark for no type: a sample built with it takes no bytes from a store,
      // and allocateTable tests for it before dividing.
      return 0;
  }
}

// ---- HVSample ---------------------------------------------------------------

HVSample::HVSample() = default;

HVSample::HVSample(HVSampleColor color, HVDataType type, const void* value)
    : byteSize_(dataTypeByteSize(type)),
      bits_(8 * dataTypeByteSize(type)),
      dataType_(type),
      color_(color) {
  if (value != nullptr) store(value, byteSize_);
}

// Called from a constructor, assign() resolves to HVSample's own version, whereas operator= goes
// through the virtual call and reaches an override in a derived class.
HVSample::HVSample(const HVSample& other) { assign(other); }

HVSample& HVSample::operator=(const HVSample& other) {
  if (this != &other) assign(other);
  return *this;
}

HVSample::~HVSample() = default;

void HVSample::assign(const HVSample& other) {
  color_ = other.color_;
  dataType_ = other.dataType_;
  bits_ = other.bits_;
  byteSize_ = other.byteSize_;
  std::memcpy(value_, other.value_, kMaxBytes);
}

void HVSample::store(const void* bytes, uint32_t count) {
  // Clearing first drops what an earlier value left and keeps the bytes past byteSize_ at 0.
  std::memset(value_, 0, kMaxBytes);
  std::memcpy(value_, bytes, std::min(count, byteSize_));
}

void HVSample::setToMinimum() {
  switch (dataType_) {
    case HV_DATATYPE_UINT8:
      return storeValue<uint8_t>(*this, 0);
    case HV_DATATYPE_SINT8:
      return storeValue<int8_t>(*this, std::numeric_limits<int8_t>::min());
    case HV_DATATYPE_UINT16:
      return storeValue<uint16_t>(*this, 0);
    case HV_DATATYPE_SINT16:
      return storeValue<int16_t>(*this, std::numeric_limits<int16_t>::min());
    case HV_DATATYPE_UINT32:
      return storeValue<uint32_t>(*this, 0);
    case HV_DATATYPE_SINT32:
      return storeValue<int32_t>(*this, std::numeric_limits<int32_t>::min());
    case HV_DATATYPE_FLOAT32:
      return storeValue<float>(*this, std::numeric_limits<float>::min());
    case HV_DATATYPE_FLOAT64:
      return storeValue<double>(*this, std::numeric_limits<double>::min());
    case HV_DATATYPE_UINT64:
      // Here the explicit template argument matters: a plain 0 would be deduced as int, and with a
      // 4-byte int only half of the sample's 8 bytes would be cleared.
      return storeValue<uint64_t>(*this, 0);
    case HV_DATATYPE_SINT64:
      return storeValue<int64_t>(*this, std::numeric_limits<int64_t>::min());
    default:
      return;
  }
}

// The limit follows from the data type alone, not from bits_: a 16-bit unsigned sample whose
// precision was set to 12 still becomes 65535, not 4095.
void HVSample::setToMaximum() {
  switch (dataType_) {
    case HV_DATATYPE_UINT8:
      return storeValue<uint8_t>(*this, std::numeric_limits<uint8_t>::max());
    case HV_DATATYPE_SINT8:
      return storeValue<int8_t>(*this, std::numeric_limits<int8_t>::max());
    case HV_DATATYPE_UINT16:
      return storeValue<uint16_t>(*this, std::numeric_limits<uint16_t>::max());
    case HV_DATATYPE_SINT16:
      return storeValue<int16_t>(*this, std::numeric_limits<int16_t>::max());
    case HV_DATATYPE_UINT32:
      return storeValue<uint32_t>(*this, std::numeric_limits<uint32_t>::max());
    case HV_DATATYPE_SINT32:
      return storeValue<int32_t>(*this, std::numeric_limits<int32_t>::max());
    case HV_DATATYPE_FLOAT32:
      return storeValue<float>(*this, std::numeric_limits<float>::max());
    case HV_DATATYPE_FLOAT64:
      return storeValue<double>(*this, std::numeric_limits<double>::max());
    case HV_DATATYPE_UINT64:
      return storeValue<uint64_t>(*this, std::numeric_limits<uint64_t>::max());
    case HV_DATATYPE_SINT64:
      return storeValue<int64_t>(*this, std::numeric_limits<int64_t>::max());
    default:
      return;
  }
}

void HVSample::setValue8(uint8_t v) { storeValue(*this, v); }
void HVSample::setValue16(uint16_t v) { storeValue(*this, v); }
void HVSample::setValue32(uint32_t v) { storeValue(*this, v); }
int8_t HVSample::getValue8() const { return loadValue<int8_t>(*this); }
int16_t HVSample::getValue16() const { return loadValue<int16_t>(*this); }
float HVSample::getFloat32() const { return loadValue<float>(*this); }

// ---- HVPixel ----------------------------------------------------------------

HVPixel::HVPixel() = default;

HVPixel::HVPixel(HVColorSpace colorSpace, uint16_t bandCount, HVDataType type,
                 const HVSample* samples)
    : bandCount_(bandCount), colorSpace_(colorSpace) {
  samples_.reserve(bandCount);
  if (samples != nullptr) {
    samples_.assign(samples, samples + bandCount);
    return;
  }
  const ColorSpaceBands* bands = findColorSpace(colorSpace);
  if (bands == nullptr) {
    samples_.assign(bandCount, HVSample());
    return;
  }
  for (uint32_t i = 0; i < bandCount; ++i) {
    // Colours run out before bands do when bandCount exceeds the row's count: CMYK with 5 bands
    // gives its four colours and one unnamed band, while RGB with 2 bands gives red and green.
    const HVSampleColor color = i < bands->count ? bands->colors[i] : HV_SAMPLECOLOR_UNNAMED;
    samples_.emplace_back(color, type);
  }
}

HVPixel::HVPixel(const HVPixel& other) { HVPixel::assign(other); }

HVPixel& HVPixel::operator=(const HVPixel& other) {
  if (this != &other) assign(other);
  return *this;
}

HVPixel::~HVPixel() = default;

// samples_ and bandCount_ must change together, since the accessors check a band against
// bandCount_ and then index the vector unchecked. Replacing the samples can invalidate pointers
// handed out earlier by getSample and getSampleValuePtr.
void HVPixel::assign(const HVPixel& other) {
  if (this == &other) return;
  colorSpace_ = other.colorSpace_;
  bandCount_ = other.bandCount_;
  samples_ = other.samples_;
}

const HVSample* HVPixel::getSample(uint32_t band) const {
  return band < bandCount_ ? &samples_[band] : nullptr;
}

HVSample* HVPixel::getSample(uint32_t band) {
  return band < bandCount_ ? &samples_[band] : nullptr;
}

const uint8_t* HVPixel::getSampleValuePtr(uint32_t band) const {
  return band < bandCount_ ? samples_[band].getValuePtr() : nullptr;
}

uint8_t* HVPixel::getSampleValuePtr(uint32_t band) {
  return band < bandCount_ ? samples_[band].getValuePtr() : nullptr;
}

HVDataType HVPixel::getDataType() const {
  if (bandCount_ == 0) return HV_DATATYPE_NONE;
  const HVDataType first = samples_[0].getDataType();
  for (const HVSample& s : samples_) {
    // One differing band makes the whole pixel untyped: uint8, uint8, uint16 gives
    // HV_DATATYPE_NONE, and a lookup table made from such a layout has no table.
    if (s.getDataType() != first) return HV_DATATYPE_NONE;
  }
  return first;
}

uint32_t HVPixel::getTotalBytes() const {
  uint32_t total = 0;
  for (const HVSample& s : samples_) total += s.getByteSize();
  return total;
}

// Reads the band's first byte as it is: a float32 band holding 1.0 (0x3F800000) gives 0 here on a
// little-endian machine, not 1.
uint8_t HVPixel::getUint8(uint32_t band) const {
  return band < bandCount_ ? loadValue<uint8_t>(samples_[band]) : 0;
}

uint16_t HVPixel::getUint16(uint32_t band) const {
  return band < bandCount_ ? loadValue<uint16_t>(samples_[band]) : 0;
}

int16_t HVPixel::getSint16(uint32_t band) const {
  return band < bandCount_ ? loadValue<int16_t>(samples_[band]) : 0;
}

float HVPixel::getFloat32(uint32_t band) const {
  return band < bandCount_ ? loadValue<float>(samples_[band]) : 0.0f;
}

void HVPixel::setAllToMinimum() {
  for (HVSample& s : samples_) s.setToMinimum();
}

void HVPixel::setAllToMaximum() {
  for (HVSample& s : samples_) s.setToMaximum();
}

void HVPixel::setSampleValues8(uint8_t v) {
  for (HVSample& s : samples_) s.setValue8(v);
}

void HVPixel::setSampleValues16(uint16_t v) {
  for (HVSample& s : samples_) s.setValue16(v);
}

void HVPixel::setSampleValues32(uint32_t v) {
  for (HVSample& s : samples_) s.setValue32(v);
}

void HVPixel::setSampleArray8(const uint8_t* values) {
  for (uint32_t i = 0; i < bandCount_; ++i) samples_[i].setValue8(values[i]);
}

// `values` is read once per band, so it may be null only for a pixel without bands. A value too
// wide for its band loses its high part on a little-endian machine: 300 (0x012C) in an 8-bit band
// becomes 44.
void HVPixel::setSampleArray16(const uint16_t* values) {
  for (uint32_t i = 0; i < bandCount_; ++i) samples_[i].setValue16(values[i]);
}

void HVPixel::setSampleArray32(const uint32_t* values) {
  for (uint32_t i = 0; i < bandCount_; ++i) samples_[i].setValue32(values[i]);
}

HVStatus HVPixel::checkCompatible(const HVPixel& other) const {
  if (getDataType() != other.getDataType()) return HV_STATUS_IMAGE_MISMATCH_DATATYPE;
  if (colorSpace_ != other.colorSpace_) return HV_STATUS_IMAGE_MISMATCH_COLORSPACE;
  if (bandCount_ != other.bandCount_) return HV_STATUS_IMAGE_MISMATCH_BANDS;
  return HV_STATUS_SUCCESS;
}

// ---- HVPixelLookupTable -----------------------------------------------------

HVPixelLookupTable::HVPixelLookupTable(const HVPixel& layout, uint32_t entryCount)
    : HVPixel(layout), entryCount_(entryCount) {
  // The base is built first, so getDataType() and getNumBands() already describe the layout here.
  // A uint8 RGB layout with 256 entries gets 768 zero bytes.
  allocateTable(getDataType(), nullptr);
}

HVPixelLookupTable::HVPixelLookupTable(const HVPixelLookupTable& other)
    : HVPixel(other),
      entryCount_(other.entryCount_),
      tableType_(other.tableType_),
      tableBands_(other.tableBands_),
      uint8Table_(other.uint8Table_),
      sint8Table_(other.sint8Table_),
      uint16Table_(other.uint16Table_),
      sint16Table_(other.sint16Table_),
      float32Table_(other.float32Table_) {}

HVPixelLookupTable& HVPixelLookupTable::operator=(const HVPixelLookupTable& other) {
  if (this == &other) return *this;
  HVPixel::assign(other);
  entryCount_ = other.entryCount_;
  tableType_ = other.tableType_;
  tableBands_ = other.tableBands_;
  uint8Table_ = other.uint8Table_;
  sint8Table_ = other.sint8Table_;
  uint16Table_ = other.uint16Table_;
  sint16Table_ = other.sint16Table_;
  float32Table_ = other.float32Table_;
  return *this;
}

HVPixelLookupTable::~HVPixelLookupTable() = default;

void HVPixelLookupTable::allocateTable(HVDataType type, const void* values) {
  const uint64_t count = uint64_t{entryCount_} * getNumBands();
  const uint32_t elementBytes = dataTypeByteSize(type);
  // Dividing instead of multiplying tests the byte size without overflowing, which matters where
  // size_t has 32 bits. The zero test comes first, to avoid dividing by zero for a type without a
  // size.
  if (elementBytes != 0 && count > std::numeric_limits<size_t>::max() / elementBytes) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  switch (type) {
    case HV_DATATYPE_UINT8:
      resizeTable(uint8Table_, count, values);
      break;
    case HV_DATATYPE_SINT8:
      resizeTable(sint8Table_, count, values);
      break;
    case HV_DATATYPE_UINT16:
      resizeTable(uint16Table_, count, values);
      break;
    case HV_DATATYPE_SINT16:
      resizeTable(sint16Table_, count, values);
      break;
    case HV_DATATYPE_FLOAT32:
      resizeTable(float32Table_, count, values);
      break;
    default:
      tableType_ = HV_DATATYPE_NONE;
      tableBands_ = 0;
      return;
  }
  // Set only after resizeTable has returned, so a type whose table could not be allocated does not
  // become the current one.
  tableType_ = type;
  tableBands_ = getNumBands();
}

const void* HVPixelLookupTable::getTable() const {
  switch (tableType_) {
    case HV_DATATYPE_UINT8:
      return uint8Table_.data();
    case HV_DATATYPE_SINT8:
      return sint8Table_.data();
    case HV_DATATYPE_UINT16:
      return uint16Table_.data();
    case HV_DATATYPE_SINT16:
      return sint16Table_.data();
    case HV_DATATYPE_FLOAT32:
      return float32Table_.data();
    default:
      return nullptr;
  }
}

uint64_t HVPixelLookupTable::getTableBytes() const {
  if (tableType_ == HV_DATATYPE_NONE) return 0;
  // Uses tableBands_, not getNumBands(), since the layout may have changed after the table was
  // made. 256 uint16 entries with 3 bands give 1536.
  return uint64_t{entryCount_} * tableBands_ * dataTypeByteSize(tableType_);
}

void HVPixelLookupTable::setEntries(const void* values) { allocateTable(getDataType(), values); }

void HVPixelLookupTable::setEntry(uint32_t entry, const HVPixel& pixel) {
  if (entry >= entryCount_) return;
  const uint32_t bands = std::min<uint32_t>(tableBands_, pixel.getNumBands());
  for (uint32_t b = 0; b < bands; ++b) {
    // Band-major position: with 256 entries, entry 5 of band 2 is at 2 * 256 + 5 = 517. The limits
    // on entry and band keep it inside the vector.
    const size_t at = size_t{b} * entryCount_ + entry;
    switch (tableType_) {
      case HV_DATATYPE_UINT8:
        uint8Table_[at] = pixel.getUint8(b);
        break;
      case HV_DATATYPE_SINT8:
        // The byte is fetched unsigned and cast back, which keeps its bits: 0xFF becomes -1.
        sint8Table_[at] = static_cast<int8_t>(pixel.getUint8(b));
        break;
      case HV_DATATYPE_UINT16:
        uint16Table_[at] = pixel.getUint16(b);
        break;
      case HV_DATATYPE_SINT16:
        sint16Table_[at] = pixel.getSint16(b);
        break;
      case HV_DATATYPE_FLOAT32:
        float32Table_[at] = pixel.getFloat32(b);
        break;
      default:
        return;
    }
  }
}

}  // namespace Halvern
