/*
 * Presents an OX2 file as an image reader: opening works out the image's properties from the file
 * and its metadata, and decoding hands the work to a decode state. initialize() must come first;
 * it opens the source, reads the trailing metadata, parses the file and then derives dimensions,
 * colour space, data type and value range from both. Each scene then runs decodeBegin, a series of
 * decodeStrip calls and decodeEnd, all sharing one decode state that reads through imageFile_,
 * which in turn reads through stream_. That chain of borrowing fixes the order of destruction.
 */
#include "ox2/ox2_reader.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <new>

#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/metadata_block.h"
#include "image/pixel.h"
#include "image/scene.h"
#include "ox2/ox2_file.h"
#include "ox2/ox2_header.h"
#include "support/exception.h"
#include "support/file_spec.h"
#include "support/level.h"
#include "support/saturating.h"
#include "support/status_data.h"
#include "support/stream.h"

namespace Halvern {

namespace {

// Files below this size open through the 32-bit file stream.
constexpr int64_t kSmallFileLimit = 0x7FFFFFFF;

// The integer part of v clamped to [lo, hi]; NaN gives 0.
double clampedTrunc(double v, double lo, double hi) {
  // NaN is the one value unequal to itself. It would pass both comparisons below unclamped, and
  // casting it to an integer is undefined.
  if (!(v == v)) return 0.0;
  // Clamping keeps the callers' integer casts in range: for 0 to 255, 300.7 gives 255, 12.9 gives
  // 12 and -3 gives 0.
  return std::trunc(v < lo ? lo : (v > hi ? hi : v));
}

// The bit pattern of v as a float, for a float32 sample.
uint32_t floatBits(double v) {
  // A double outside float's range has no defined conversion, so it is clamped first; an infinity
  // becomes the largest finite float of its sign.
  const double max = std::numeric_limits<float>::max();
  const float f = !(v == v) ? 0.0f : static_cast<float>(v < -max ? -max : (v > max ? max : v));
  uint32_t bits = 0;
  std::memcpy(&bits, &f, sizeof(bits));
  return bits;
}

// Every band of the pixel set to v by the data type's rule: the integer part
// for uint8 and uint16, the float for float32; other types stay as they are.
void setAllBands(HVPixel& pixel, HVDataType type, double v) {
  switch (type) {
    case HV_DATATYPE_UINT8:
      pixel.setSampleValues8(static_cast<uint8_t>(clampedTrunc(v, 0.0, 255.0)));
      break;
    case HV_DATATYPE_UINT16:
      pixel.setSampleValues16(static_cast<uint16_t>(clampedTrunc(v, 0.0, 65535.0)));
      break;
    case HV_DATATYPE_FLOAT32:
      // Float samples are passed as their 32-bit pattern, not as a number converted to an integer.
      pixel.setSampleValues32(floatBits(v));
      break;
    default:
      break;
  }
}

}  // namespace

// The stream is only borrowed here; the reader takes it over when setOwnsFile(true) is called.
HVOX2ImageReader::HVOX2ImageReader(HVStream* stream, HVStream* worldFileStream,
                                   uint32_t memoryModel, uint32_t streamUsage)
    : HVOvrinImageReader(memoryModel, streamUsage, worldFileStream != nullptr),
      stream_(stream),
      worldFileStream_(worldFileStream) {}

// The file is not opened until initialize(). If the copy of the file spec cannot be allocated,
// fileSpec_ stays null and initialize() reports the missing source as a null pointer.
HVOX2ImageReader::HVOX2ImageReader(const HVFileSpec& file, HVStream* worldFileStream,
                                   uint32_t memoryModel, uint32_t streamUsage)
    : HVOvrinImageReader(memoryModel, streamUsage, worldFileStream != nullptr),
      fileSpec_(new (std::nothrow) HVFileSpec(file)),
      stream_(nullptr),
      worldFileStream_(worldFileStream) {}

HVOX2ImageReader::~HVOX2ImageReader() {
  // The decode state reads the file, which borrows the stream.
  decodeState_.reset();
  imageFile_.reset();
  ownedStream_.reset();
  fileSpec_.reset();
}

void HVOX2ImageReader::StreamCloser::operator()(HVStream* stream) const {
  // Whatever the call leaves in the local pointer is deleted when it goes out of scope. A deleter
  // has no way to return the closing status.
  std::unique_ptr<HVStream> owned(stream);
  (void)closeAndDeleteStream(owned);  // deleter
}

// Giving up ownership neither closes the stream nor clears stream_, so the reader goes on using it
// and the caller must keep it alive.
void HVOX2ImageReader::setOwnsFile(bool owns) {
  if (!owns) {
    ownedStream_.release();  // the caller takes it back
    return;
  }
  // Resetting to a pointer already held would delete the stream while it is still in use, hence
  // the test. Without a stream the call does nothing.
  if (stream_ != nullptr && ownedStream_ == nullptr) ownedStream_.reset(stream_);
}

// A reader made from a file spec counts as owner even before opening, because openOwnFile() will
// create and keep the stream.
bool HVOX2ImageReader::getOwnsFile() const {
  return ownedStream_ != nullptr || (stream_ == nullptr && fileSpec_ != nullptr);
}

// Opens the file named by fileSpec_, which must not be null, and keeps the stream as owned. On
// failure the file spec is recorded along with the status, so the report can tell which file it
// was.
HVStatus HVOX2ImageReader::openOwnFile() {
  std::unique_ptr<HVStream> opened = fileSpec_->size() < kSmallFileLimit
                                         ? openFileStreamRead(*fileSpec_)
                                         : openFile64StreamRead(*fileSpec_);
  if (opened != nullptr) {
    stream_ = opened.get();
    ownedStream_.reset(opened.release());
    return HV_STATUS_SUCCESS;
  }
  StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
  StatusData::pushFileSpec(*fileSpec_);
  StatusData::commit();
  return HV_STATUS_READER_CANT_OPEN_FILE;
}

HVStatus HVOX2ImageReader::initialize() {
  // imageFile_ is set once parsing succeeds, so a reader whose setup() failed is turned away here
  // as well.
  if (imageFile_ != nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(HVOvrinImageReader::initialize());
  if (stream_ == nullptr && fileSpec_ != nullptr) HV_RETURN_IF_ERROR(openOwnFile());
  if (stream_ == nullptr) return HV_STATUS_UTILS_NULL_POINTER;

  // The open and close only frame the metadata read; their statuses are of
  // no consequence (the file below opens the stream again).
  (void)stream_->open();
  // The metadata has to be read before the file object is made, since the dither choice passed to
  // its constructor depends on a tag.
  const HVStatus metadata = readTrailingMetadata();
  (void)stream_->close();
  // Checked only after the close, so that a failed read does not leave the stream open.
  HV_RETURN_IF_ERROR(metadata);

  // The tag's presence alone turns dithering off; its value is not looked at.
  dither_ = !getMetadata()->contains(HV_TAG_IMAGE_NO_DITHER);
  const bool keepOpen = getStreamUsage() == HV_OX2_READER_KEEP_OPEN_USAGE;
  const bool preload = getMemoryModel() == HV_OX2_READER_PRELOAD_MODEL;

  std::unique_ptr<HVOX2ImageFile> file;
  HVStatus status = HV_STATUS_SUCCESS;
  try {
    // Exceptions stop here: an HVUtilException keeps its own status, anything else gets one fixed
    // status.
    file.reset(new HVOX2ImageFile(stream_, dither_, keepOpen, preload));
    status = file->initialize();
  } catch (const HVUtilException& e) {
    status = e.status;
  } catch (...) {
    status = HV_STATUS_READER_INVALID_MEMORY_MODEL;
  }
  if (status != HV_STATUS_SUCCESS) {
    // The file object borrows the stream, so it goes before the stream is closed.
    file.reset();
    // A parse that failed may have left the stream open.
    (void)stream_->close();
    return status;
  }
  // Stored before setup(), which reads size, bands and levels through this member.
  imageFile_ = std::move(file);

  status = setup();
  // A borrowed stream is left as it is for its owner to close.
  if (status != HV_STATUS_SUCCESS && ownedStream_ != nullptr) (void)stream_->close();  // cleanup
  return status;
}

// Reads the metadata block whose offset the file gives. An offset of 0 or a different marker at
// that place means no metadata and is a success; a failed seek or a short read is an error. The
// stream must be open.
HVStatus HVOX2ImageReader::readTrailingMetadata() {
  if (stream_->seek(0, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_READER_METADATA_READ_ERROR;
  }
  uint32_t offset = 0;
  HV_RETURN_IF_ERROR(readOX2MetadataOffset(*stream_, offset));
  if (offset == 0) return HV_STATUS_SUCCESS;
  if (stream_->seek(offset, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) {
    return HV_STATUS_READER_METADATA_READ_ERROR;
  }
  uint8_t marker[2] = {0, 0};
  if (stream_->read(marker, sizeof(marker)) != sizeof(marker)) {
    return HV_STATUS_READER_METADATA_READ_ERROR;
  }
  if (marker[0] != kOX2MarkerPrefix || marker[1] != kOX2MarkerMetadata) {
    return HV_STATUS_SUCCESS;
  }
  // The two marker bytes are already consumed, so the reader starts with what follows them.
  HVMetadataBinaryReader reader(getMetadata(), stream_);
  return reader.read();
}

// Derives the image's properties in order of dependence: the pixel layout needs bands, colour
// space and data type, and the background, no-data, minimum and maximum pixels need the layout.
// The first failure ends it, leaving the properties set so far in place.
HVStatus HVOX2ImageReader::setup() {
  // The presented image: the crop rectangle, as far as it lies in the image.
  uint32_t width = 0;
  uint32_t height = 0;
  HV_RETURN_IF_ERROR(imageFile_->levelSize(0, width, height));
  HV_RETURN_IF_ERROR(setDimensions(width, height));

  HV_RETURN_IF_ERROR(readCoordinateSystem());

  bool worldFileFound = false;
  HVStream* worldFile = worldFileStream_;
  // Cleared before the call, so the world file is passed on once, whatever the outcome.
  worldFileStream_ = nullptr;
  HV_RETURN_IF_ERROR(applyWorldFile(fileSpec_.get(), worldFile, worldFileFound));

  HVMetadataDatabase& metadata = *getMetadata();
  HVMetadataAccessor access(&metadata);
  HVDataType type = HV_DATATYPE_UINT8;
  if (metadata.contains(HV_TAG_IMAGE_DATA_TYPE)) HV_RETURN_IF_ERROR(access.getDataType(type));

  double minimum = 0.0;
  double maximum = 0.0;
  bool rangeFound = false;
  HV_RETURN_IF_ERROR(readDynamicRange(rangeFound, minimum, maximum));

  const uint32_t bands = imageFile_->getBandCount();
  HVColorSpace colorSpace = HV_COLORSPACE_UNKNOWN;
  // A colour scheme in the metadata wins over the band count. Without one, 2 or 5 bands fail here;
  // with one, they get past this point and are stopped by the band check below.
  if (metadata.contains(HV_TAG_IMAGE_COLOR_SCHEME)) {
    HV_RETURN_IF_ERROR(access.getColorScheme(colorSpace));
  } else if (bands == 1) {
    colorSpace = HV_COLORSPACE_GREYSCALE;
  } else if (bands == 3) {
    colorSpace = HV_COLORSPACE_RGB;
  } else if (bands == 4) {
    colorSpace = HV_COLORSPACE_CMYK;
  } else {
    return HV_STATUS_READER_UNSUPPORTED_COLORSPACE;
  }
  // What the colour conversion can write: 1, 3 or 4 bands of uint8, uint16
  // or float32, four bands not as float32. Anything else would read
  // "successfully" and leave the buffer as it was.
  if (bands != 1 && bands != 3 && bands != 4) return HV_STATUS_READER_UNSUPPORTED_COLORSPACE;
  if (type != HV_DATATYPE_UINT8 && type != HV_DATATYPE_UINT16 && type != HV_DATATYPE_FLOAT32) {
    return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
  }
  if (bands == 4 && type == HV_DATATYPE_FLOAT32) return HV_STATUS_OX2_BAD_COLOR_CONVERSION;

  std::unique_ptr<HVPixelLookupTable> colorMap;
  HV_RETURN_IF_ERROR(readColorMap(metadata, colorMap));
  HV_RETURN_IF_ERROR(setColorMap(colorMap.get()));
  colorMap.reset();

  HVPixel layout(colorSpace, static_cast<uint16_t>(bands), type);
  uint8_t bits = 0;
  HV_RETURN_IF_ERROR(getBitsPerSample(type, bits));
  // The bit depth goes in before the layout is used, so the minimum and maximum pixels copied from
  // it carry it too.
  for (uint32_t b = 0; b < layout.getNumBands(); ++b) layout.getSample(b)->setBits(bits);

  std::unique_ptr<HVPixel> background;
  std::unique_ptr<HVPixel> noData;
  HV_RETURN_IF_ERROR(readDataValues(metadata, layout, background, noData));
  HV_RETURN_IF_ERROR(setBackgroundPixel(background.get()));
  background.reset();
  HV_RETURN_IF_ERROR(setNoDataPixel(noData.get()));
  noData.reset();
  HV_RETURN_IF_ERROR(setPixelProps(layout));

  // A maximum of 0 counts as not given and becomes the type's largest value, such as 255 for
  // uint8. The minimum stays as read, or 0.
  if (maximum == 0.0) {
    switch (type) {
      case HV_DATATYPE_UINT8:
        maximum = 255.0;
        break;
      case HV_DATATYPE_UINT16:
        maximum = 65535.0;
        break;
      case HV_DATATYPE_FLOAT32:
        maximum = static_cast<double>(std::numeric_limits<float>::max());
        break;
      default:
        return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
    }
  }
  HVPixel minPixel(layout);
  HVPixel maxPixel(layout);
  // Values beyond the type are clamped: a range of 0 to 1023 on uint8 data ends at 255.
  setAllBands(minPixel, type, minimum);
  setAllBands(maxPixel, type, maximum);
  HV_RETURN_IF_ERROR(setMinMaxPixels(minPixel, maxPixel));

  // Positive levels are reductions and negative ones enlargements, so the level count gives the
  // smallest magnification and the negated limit the largest.
  HV_RETURN_IF_ERROR(setMagRange(levelToMag(static_cast<int32_t>(getLevelCount())),
                                 levelToMag(-HV_OX2_READER_MAX_MAG_LEVEL)));
  if (fileSpec_ != nullptr) HV_RETURN_IF_ERROR(setSourceName(fileSpec_->path()));
  return writeGeoToMetadata();
}

HVStatus HVOX2ImageReader::getDimsAtMag(double magnification, uint32_t& width,
                                        uint32_t& height) const {
  width = 0;
  height = 0;
  if (imageFile_ == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  // A magnification between two levels gets the size of the nearest one.
  return imageFile_->levelSize(magToNearestLevel(magnification), width, height);
}

// Leaves the stream open or closed as it found it. Before a file spec has been opened the size
// comes from the spec; -1 means there is no source or it would not open.
int64_t HVOX2ImageReader::getPhysicalFileSize() {
  if (stream_ != nullptr) {
    const bool wasOpen = stream_->isOpen();
    if (!wasOpen && stream_->open() != HV_STATUS_SUCCESS) return -1;
    const int64_t size = streamSize(stream_);
    if (!wasOpen) (void)stream_->close();  // read only
    return size;
  }
  if (fileSpec_ != nullptr) return fileSpec_->size();
  return -1;
}

// Positions round down so that they stay consistent across zero: at level 1, 5 becomes 2 and -5
// becomes -3.
HVStatus HVOX2ImageReader::scaleCoordToMag(double value, double magnification, double& out) const {
  out =
      static_cast<double>(shiftDownFloor64(roundToInt64(value), magToNearestLevel(magnification)));
  return HV_STATUS_SUCCESS;
}

// Lengths round away from zero, unlike positions: at level 1 a length of 5 becomes 3.
HVStatus HVOX2ImageReader::scaleLengthToMag(double value, double magnification, double& out) const {
  out = static_cast<double>(
      shiftDownRoundAway64(roundToInt64(value), magToNearestLevel(magnification)));
  return HV_STATUS_SUCCESS;
}

// The height takes effect at the next decodeBegin(), which passes it to the decode state. A height
// of 0 is refused and the old one kept.
HVStatus HVOX2ImageReader::setStripHeight(uint32_t rows) {
  if (rows == 0) return HV_STATUS_READER_INVALID_STRIPHEIGHT;
  stripHeight_ = rows;
  return HV_STATUS_SUCCESS;
}

// Turns the scene's rectangle, given by its first and last column and row, into the file's own
// rectangle and level. imageFile_ must be set, which decodeBegin() checks.
HVStatus HVOX2ImageReader::mapScene(const HVScene& scene, HVRect& fileRect,
                                    int32_t& fileLevel) const {
  const HVRect rect(scene.getRoundedX(), scene.getRoundedY(), scene.getLastColumn(),
                    scene.getLastRow());
  return imageFile_->levelRegion(rect, magToNearestLevel(scene.getMagnification()), fileRect,
                                 fileLevel);
}

HVStatus HVOX2ImageReader::decodeBegin(const HVScene& scene) {
  if (imageFile_ == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  if (decodeState_ == nullptr) {
    // The state is made once and reused for later scenes. It gets the address of the imageFile_
    // member itself, and the interrupt delegate in force at this first call.
    decodeState_.reset(new (std::nothrow) HVOX2DecodeState(&imageFile_, getInterruptDelegate()));
    if (decodeState_ == nullptr) return HV_STATUS_NO_MEMORY;
    decodeState_->reset();
  }
  HVRect fileRect;
  int32_t fileLevel = 0;
  HV_RETURN_IF_ERROR(mapScene(scene, fileRect, fileLevel));
  return decodeState_->setRegion(fileRect, fileLevel, stripHeight_);
}

// The strip's scene is not used: the decode state knows the region and strip height from
// decodeBegin(), so strips have to be asked for in sequence.
HVStatus HVOX2ImageReader::decodeStrip(HVPixelBuffer& buffer, const HVScene& /*strip*/) {
  if (decodeState_ == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  return decodeState_->decodeStrip(buffer);
}

// Ending without a begin is a success. The state is kept for the next scene.
HVStatus HVOX2ImageReader::decodeEnd() {
  if (decodeState_ == nullptr) return HV_STATUS_SUCCESS;
  return decodeState_->finish();
}

uint32_t HVOX2ImageReader::getLevelCount() {
  if (imageFile_ == nullptr) return 0;
  // Subtracting in 64 bits lets the result go negative instead of wrapping: 5 levels with 2
  // removed give 3, 2 with 3 removed give 0.
  const int64_t levels =
      int64_t{imageFile_->getLevelCount()} - int64_t{imageFile_->getRemovedLevels()};
  return levels > 0 ? static_cast<uint32_t>(levels) : 0;
}

// The file's version has three parts here, so the fourth stays 0; without a parsed file all four
// are 0.
void HVOX2ImageReader::getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third,
                                      uint8_t& fourth) {
  first = second = third = fourth = 0;
  if (imageFile_ == nullptr) return;
  const uint8_t* version = imageFile_->getVersion();
  first = version[0];
  second = version[1];
  third = version[2];
}

HVStatus newOX2TileReader(std::unique_ptr<HVStream> stream, uint32_t memoryModel,
                          uint32_t streamUsage, std::unique_ptr<HVOvrinImageReader>& out) {
  out.reset();
  if (stream == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  // The stream is lent with get() while the parameter still owns it, so a failed allocation
  // deletes it on return. Only once the reader exists is it released and taken over by
  // setOwnsFile(true). The reader returned still needs initialize().
  std::unique_ptr<HVOX2ImageReader> reader(
      new (std::nothrow) HVOX2ImageReader(stream.get(), nullptr, memoryModel, streamUsage));
  if (reader == nullptr) return HV_STATUS_NO_MEMORY;
  stream.release();
  reader->setOwnsFile(true);
  out = std::move(reader);
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
