/*
 * Sets up and drives the reading of one image of a container. initialize loads the image info,
 * refuses descriptions that cannot be decoded, then merges metadata, image info and world file
 * into the image's properties. The decoder is built at the first decodeBegin and kept; strips and
 * the end of a read are forwarded to its stage. The stage points to the decoder state and the
 * state to the image info, so they are built in one order and released in the other. Sizes and
 * coordinates are scaled by whole levels, negative ones meaning magnification.
 */
#include "ox3/ox3_reader.h"

#include <cmath>
#include <new>

#include "image/geo_coord.h"
#include "image/metadata_block.h"
#include "image/pixel.h"
#include "ox3/color_transform.h"
#include "ox3/container.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/item_key.h"
#include "support/level.h"
#include "support/saturating.h"
#include "support/stream.h"

namespace Halvern {

namespace {

// The container's metadata item, shared by the images without one of their
// own (1, 0, image id).
const HVOX3ItemId kContainerMetadataItem(1, 0, 0);

// The band counts a colour space can have: one grey band, three RGB bands,
// four CMYK bands, any number of multiband bands.
bool bandsFitColorSpace(HVColorSpace colorSpace, uint32_t bands) {
  switch (colorSpace) {
    case HV_COLORSPACE_GREYSCALE:
      return bands == 1;
    case HV_COLORSPACE_RGB:
      return bands == 3;
    case HV_COLORSPACE_CMYK:
      return bands == 4;
    case HV_COLORSPACE_MULTIBAND:
      return bands >= 1;
    // Zero bands are refused for every colour space, and a colour space outside the four above is
    // refused whatever its band count.
    default:
      return false;
  }
}

}  // namespace

bool decoderCodeForReaderModel(uint32_t readerModel, uint32_t& code) {
  switch (readerModel) {
    case HV_OX3_READER_MEMORY_BY_ESTIMATE:
      code = HV_OX3_PACKET_MEMORY_DEFAULT;
      return true;
    case HV_OX3_READER_MEMORY_PARTIAL:
      code = HV_OX3_PACKET_MEMORY_PARTIAL;
      return true;
    case HV_OX3_READER_MEMORY_FULL:
    case HV_OX3_READER_MEMORY_FULL_ALT:
      code = HV_OX3_PACKET_MEMORY_FULL;
      return true;
    default:
      // The code is written on failure too, so the caller's variable is defined either way.
      code = 0;
      return false;
  }
}

HVOX3ImageReader::HVOX3ImageReader(HVOX3FileContainer* container, uint32_t imageId,
                                   HVStream* worldFileStream, uint32_t memoryModel,
                                   uint32_t streamUsage)
    : HVOvrinImageReader(memoryModel, streamUsage, worldFileStream != nullptr),
      container_(container),
      imageId_(imageId),
      worldFileStream_(worldFileStream) {}

// The explicit resets keep the release order even if the member declarations are rearranged.
HVOX3ImageReader::~HVOX3ImageReader() {
  // The stage borrows the state, which borrows the image info.
  decodeStage_.reset();
  decoderState_.reset();
  imageInfo_.reset();
}

HVStatus HVOX3ImageReader::initialize() {
  // The database must exist by now, because readMetadata fills it and later steps of initImage
  // query it.
  HV_RETURN_IF_ERROR(HVOvrinImageReader::initialize());
  return initImage();
}

HVStatus HVOX3ImageReader::createImageInfo() {
  // initImage runs this step first, and readMetadata then uses the container without a test of its
  // own.
  if (container_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  std::unique_ptr<HVOX3FileImageInfo> info(new (std::nothrow)
                                               HVOX3FileImageInfo(container_, imageId_));
  if (info == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(info->initialize());
  // Stored only once initialised, so a failure here never leaves a half-built info in the reader.
  imageInfo_ = std::move(info);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ImageReader::createDecoder() {
  // The stage is stored as the last step below, so its presence means that the state and the stage
  // are both complete.
  if (decodeStage_ != nullptr) return HV_STATUS_SUCCESS;
  if (imageInfo_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  uint32_t code = 0;
  // The memory model is first checked here: a reader with a bad model passes initialize and fails
  // at its first decodeBegin.
  if (!decoderCodeForReaderModel(getMemoryModel(), code)) {
    return HV_STATUS_READER_INVALID_MEMORY_MODEL;
  }
  // A state or stage left by an earlier failed attempt is made anew.
  decoderState_.reset(new (std::nothrow) HVOX3DecoderState(imageInfo_.get(), code));
  if (decoderState_ == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(decoderState_->initialize());
  std::unique_ptr<HVOX3DecodeStage> stage(new (std::nothrow)
                                              HVOX3DecodeStage(decoderState_.get()));
  if (stage == nullptr) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HV_RETURN_IF_ERROR(stage->initialize());
  // setStripHeight forwards to a stage that exists, so a height set before this moment has to be
  // handed over here.
  HV_RETURN_IF_ERROR(stage->setStripHeight(getStripHeight()));
  stage->setProgressDelegate(getProgressDelegate());
  stage->setInterruptDelegate(getInterruptDelegate());
  decodeStage_ = std::move(stage);
  return HV_STATUS_SUCCESS;
}

HVOX3ItemId imageMetadataItem(const HVOX3ContainerIndex& index, uint32_t imageId) {
  const HVOX3ItemId own(1, 0, imageId);
  // Image 0 would have the same key as the container's item, so it needs no lookup. Image 3 gets
  // (1, 0, 3) if the index holds it, else (1, 0, 0).
  if (imageId != 0 && index.hasItem(own)) return own;
  return kContainerMetadataItem;
}

HVStatus HVOX3ImageReader::readMetadata() {
  HVOX3ContainerIndex* index = container_->indexHolder();
  if (index == nullptr) return HV_STATUS_SUCCESS;
  const HVOX3ItemId item = imageMetadataItem(*index, imageId_);
  // imageMetadataItem may return a key that the container does not hold; an image without metadata
  // is valid and leaves the database as it was.
  if (!index->hasItem(item)) return HV_STATUS_SUCCESS;
  std::unique_ptr<HVStream> stream = newMemoryStream();
  if (stream == nullptr) return HV_STATUS_READER_METADATA_READ_ERROR;
  // The container's stream is open only around reads of the file.
  HVStatus status = container_->openStream();
  // A stream that opened is closed even when the copy fails, and the copy's failure takes
  // precedence over that of the close.
  if (status == HV_STATUS_SUCCESS) {
    status = index->copyItem(item, *stream);
    const HVStatus closed = container_->closeStream();
    if (status == HV_STATUS_SUCCESS) status = closed;
  }
  // The copy leaves the position after the last byte written, so the parser needs a rewind.
  if (status == HV_STATUS_SUCCESS) status = stream->seek(0, HV_SEEK_BEGIN);
  if (status == HV_STATUS_SUCCESS) {
    HVMetadataBinaryReader reader(getMetadata(), stream.get());
    status = reader.read();
  }
  // Reached after any failure above as well, which is why those steps collect a status instead of
  // returning early.
  const HVStatus closed = closeAndDeleteStream(stream);
  return status != HV_STATUS_SUCCESS ? status : closed;
}

HVStatus HVOX3ImageReader::initImage() {
  HV_RETURN_IF_ERROR(createImageInfo());
  const HVOX3ImageDesc* desc = imageInfo_->desc();
  if (desc == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(setDimensions(imageInfo_->getWidth(), imageInfo_->getHeight()));

  // The description is checked as the decoder and the filters over the
  // reader check it, so that an image that cannot be read is refused here.
  const HVColorSpace colorSpace = colorSpaceFromOX3(desc->colourSpace);
  if (!bandsFitColorSpace(colorSpace, desc->bandCount)) {
    return HV_STATUS_READER_UNSUPPORTED_COLORSPACE;
  }
  const HVDataType type = sampleDataTypeFromOX3(desc->dataType);
  if (type == HV_DATATYPE_NONE || !ox3DecodesDataType(desc->dataType)) {
    return HV_STATUS_READER_UNSUPPORTED_DATATYPE;
  }
  // The temporary transform is made just for the checks in its initialize and is then discarded.
  HV_RETURN_IF_ERROR(HVIntColorTransform(*desc).initialize());

  // Must come before the data pixels, dynamic range, coordinate system and colour map, which are
  // all looked up in the database filled here.
  HV_RETURN_IF_ERROR(readMetadata());

  HVPixel layout(colorSpace, static_cast<uint16_t>(imageInfo_->getBandCount()), type);
  uint8_t bits = 0;
  HV_RETURN_IF_ERROR(getBitsPerSample(type, bits));
  for (uint32_t b = 0; b < layout.getNumBands(); ++b) layout.getSample(b)->setBits(bits);

  std::unique_ptr<HVPixel> background;
  std::unique_ptr<HVPixel> noData;
  HV_RETURN_IF_ERROR(readDataValues(*getMetadata(), layout, background, noData));
  // A background from the metadata wins; the image info's pixel is the fallback. The no-data pixel
  // below follows the same rule.
  if (background == nullptr && imageInfo_->getBackgroundPixel() != nullptr) {
    background.reset(new (std::nothrow) HVPixel(*imageInfo_->getBackgroundPixel()));
    if (background == nullptr) return HV_STATUS_NO_MEMORY;
  }
  if (noData == nullptr && imageInfo_->getNoDataPixel() != nullptr) {
    noData.reset(new (std::nothrow) HVPixel(*imageInfo_->getNoDataPixel()));
    if (noData == nullptr) return HV_STATUS_NO_MEMORY;
  }
  HV_RETURN_IF_ERROR(setBackgroundPixel(background.get()));
  background.reset();
  HV_RETURN_IF_ERROR(setNoDataPixel(noData.get()));
  noData.reset();
  HV_RETURN_IF_ERROR(setPixelProps(layout));

  // The description's range is the default, and readDynamicRange overwrites it only when it finds
  // one.
  double minimum = desc->rangeMin;
  double maximum = desc->rangeMax;
  bool found = false;
  (void)readDynamicRange(found, minimum, maximum);  // a failure keeps the description's range
  HVPixel minPixel(layout);
  HVPixel maxPixel(layout);
  // Saturating conversions: a dynamic range from the metadata may hold any
  // double.
  const auto truncated = [](double v, double lo, double hi) {
    // NaN is the one value unequal to itself. It would pass both comparisons below, and converting
    // it to an integer is undefined.
    if (!(v == v)) return 0.0;
    // Clamped first, then cut towards zero. For uint8, 300.7 gives 255, -5 gives 0 and 12.9 gives
    // 12; for sint8, -3.7 gives -3.
    return std::trunc(v < lo ? lo : (v > hi ? hi : v));
  };
  switch (type) {
    case HV_DATATYPE_UINT8:
    case HV_DATATYPE_SINT8: {
      // The detour through int32_t keeps negative values defined: -128.0 becomes -128 and then the
      // byte 0x80, whereas a direct conversion of a negative double to an unsigned type is
      // undefined.
      const double lo = type == HV_DATATYPE_UINT8 ? 0.0 : -128.0;
      const double hi = type == HV_DATATYPE_UINT8 ? 255.0 : 127.0;
      minPixel.setSampleValues8(
          static_cast<uint8_t>(static_cast<int32_t>(truncated(minimum, lo, hi))));
      maxPixel.setSampleValues8(
          static_cast<uint8_t>(static_cast<int32_t>(truncated(maximum, lo, hi))));
      break;
    }
    case HV_DATATYPE_UINT16:
    case HV_DATATYPE_SINT16: {
      // As for 8 bits: a signed minimum of -2.5 is cut to -2 and stored as the bit pattern 0xFFFE.
      const double lo = type == HV_DATATYPE_UINT16 ? 0.0 : -32768.0;
      const double hi = type == HV_DATATYPE_UINT16 ? 65535.0 : 32767.0;
      minPixel.setSampleValues16(
          static_cast<uint16_t>(static_cast<int32_t>(truncated(minimum, lo, hi))));
      maxPixel.setSampleValues16(
          static_cast<uint16_t>(static_cast<int32_t>(truncated(maximum, lo, hi))));
      break;
    }
    // For the remaining types both pixels are zero, and minimum and maximum are not used.
    default:
      minPixel.setSampleValues32(0);
      maxPixel.setSampleValues32(0);
      break;
  }
  HV_RETURN_IF_ERROR(setMinMaxPixels(minPixel, maxPixel));

  HV_RETURN_IF_ERROR(readCoordinateSystem());

  // The image info's origin and resolution replace those from the metadata. Starting from a copy
  // of the current georeferencing keeps its other fields, such as the WKT.
  if (imageInfo_->hasGeo()) {
    HVGeoCoord geo = getGeoCoord() != nullptr ? *getGeoCoord() : HVGeoCoord();
    geo.setXOrigin(imageInfo_->getXOrigin());
    geo.setYOrigin(imageInfo_->getYOrigin());
    geo.setXResolution(imageInfo_->getXResolution());
    // The sign is forced, since y falls as rows go down: 0.5 and -0.5 both become -0.5.
    geo.setYResolution(-std::fabs(imageInfo_->getYResolution()));
    geo.setXRotation(0.0);
    geo.setYRotation(0.0);
    HV_RETURN_IF_ERROR(setGeoCoord(geo));
  }

  bool worldFileFound = false;
  HVStream* worldFile = worldFileStream_;
  // Forgotten before the call, so the borrowed stream is not kept even when applying it fails.
  worldFileStream_ = nullptr;
  HV_RETURN_IF_ERROR(applyWorldFile(nullptr, worldFile, worldFileFound));

  std::unique_ptr<HVPixelLookupTable> colorMap;
  HV_RETURN_IF_ERROR(readColorMap(*getMetadata(), colorMap));
  HV_RETURN_IF_ERROR(setColorMap(colorMap.get()));
  colorMap.reset();

  // The coarsest magnification follows from the level count, the finest from the constant: with 5
  // levels the range runs from 1/32 to 2^20.
  HV_RETURN_IF_ERROR(setMagRange(levelToMag(static_cast<int32_t>(imageInfo_->getLevelCount())),
                                 levelToMag(-HV_OX3_READER_MAX_MAG_LEVEL)));
  HV_RETURN_IF_ERROR(setStripHeight(HV_OX3_READER_STRIP_HEIGHT));
  // Last, so that the metadata receives the georeferencing merged from all the sources above.
  return writeGeoToMetadata();
}

HVStatus HVOX3ImageReader::getDimsAtMag(double magnification, uint32_t& width,
                                        uint32_t& height) const {
  width = 0;
  height = 0;
  if (imageInfo_ == nullptr || imageInfo_->desc() == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  // A magnification of 0.25 is level 2 and is answered by the image info; 4 is level -2, which
  // turns 1000 x 600 into 4000 x 2400.
  const int32_t level = magToNearestLevel(magnification);
  if (level >= 0) return imageInfo_->getDimsAtLevel(static_cast<uint32_t>(level), width, height);
  // Magnified: the valid region's size times 2^-level.
  return sizeAtLevel(imageInfo_->getWidth(), imageInfo_->getHeight(), level, width, height);
}

HVStatus HVOX3ImageReader::scaleCoordToMag(double value, double magnification,
                                           double& out) const {
  // Flooring keeps the steps even across zero: at magnification 0.25, 1001 becomes 250 and -5
  // becomes -2.
  out = static_cast<double>(
      shiftDownFloor64(roundToInt64(value), magToNearestLevel(magnification)));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ImageReader::scaleLengthToMag(double value, double magnification,
                                            double& out) const {
  // A part of a pixel still counts as a whole one: at magnification 0.25 a length of 1001 becomes
  // 251, where the same coordinate gives 250.
  out = static_cast<double>(
      shiftDownRoundAway64(roundToInt64(value), magToNearestLevel(magnification)));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ImageReader::setStripHeight(uint32_t rows) {
  // The base goes first, so a height that it refuses never reaches the stage.
  HV_RETURN_IF_ERROR(HVOvrinImageReader::setStripHeight(rows));
  if (decodeStage_ == nullptr) return HV_STATUS_SUCCESS;
  return decodeStage_->setStripHeight(rows);
}

HVStatus HVOX3ImageReader::decodeBegin(const HVScene& scene) {
  HV_RETURN_IF_ERROR(createDecoder());
  return decodeStage_->readBegin(scene);
}

HVStatus HVOX3ImageReader::decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) {
  // This catches a strip read before any decoder was made. After an earlier read the stage still
  // exists, so the order of calls is then left to the stage.
  if (decodeStage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  return decodeStage_->readStrip(buffer, strip);
}

HVStatus HVOX3ImageReader::decodeEnd() {
  if (decodeStage_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  return decodeStage_->readEnd();
}

uint32_t HVOX3ImageReader::getLevelCount() {
  // 0 also stands for a reader that has no image info yet.
  return imageInfo_ != nullptr ? imageInfo_->getLevelCount() : 0;
}

void HVOX3ImageReader::getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third,
                                      uint8_t& fourth) {
  first = second = third = fourth = 0;
  if (container_ == nullptr) return;
  const HVOX3FileVersion& version = container_->fileVersion();
  first = version.bytes[0];
  second = version.bytes[1];
  third = version.bytes[2];
  fourth = version.bytes[3];
}

uint32_t HVOX3ImageReader::getBlockSize() const {
  if (imageInfo_ == nullptr || imageInfo_->desc() == nullptr) return 0;
  return imageInfo_->desc()->codeBlockSize;
}

}  // namespace Halvern
