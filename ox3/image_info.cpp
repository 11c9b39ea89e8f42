/*
 * Looks up one image's items in an OX3 container, answers size, level and region queries about it,
 * and prepares its packets for decoding. HVOX3ImageInfo copies the description and reads the
 * auxiliary record in initialize(), and its getters answer from those copies. HVOX3DecoderState
 * needs an info whose initialize() has succeeded: it takes a second copy of the description, adds
 * the packet stream's order and layout, settles the memory model and fills a packet store through
 * a reader. The file-based classes open the container's stream around the item lookups and close
 * it again. Both initialize() sequences can be started only once per object.
 */
#include "ox3/image_info.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ox3/container.h"
#include "ox3/item.h"
#include "ox3/packet_cursor.h"
#include "ox3/packet_reader.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

// The image's single item of the type; HV_STATUS_OX3_BAD_CONTEXT when it has
// none.
HV_MUST_USE HVStatus findImageItem(HVOX3Container& container, uint32_t type, uint32_t imageId,
                       HVOX3Item*& item) {
  item = nullptr;
  HV_RETURN_IF_ERROR(container.findFirstItem(imageItemKey(type, imageId), item));
  return item == nullptr ? HV_STATUS_OX3_BAD_CONTEXT : HV_STATUS_SUCCESS;
}

HV_MUST_USE HVStatus findDescriptionItem(HVOX3Container& container, uint32_t imageId,
                             const HVOX3ImageInfoItem*& out) {
  out = nullptr;
  HVOX3Item* item = nullptr;
  HV_RETURN_IF_ERROR(findImageItem(container, HV_OX3_ITEM_IMAGE_INFO, imageId, item));
  // The cast gives null both for a null item and for one of another class, so one test covers
  // both. The desc() test lets callers dereference the description without checking again.
  const auto* info = dynamic_cast<const HVOX3ImageInfoItem*>(item);
  if (info == nullptr || info->desc() == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  out = info;
  return HV_STATUS_SUCCESS;
}

HV_MUST_USE HVStatus findPacketStreamItem(HVOX3Container& container, uint32_t imageId,
                              const HVOX3PacketStreamItem*& out) {
  out = nullptr;
  HVOX3Item* item = nullptr;
  HV_RETURN_IF_ERROR(findImageItem(container, HV_OX3_ITEM_PACKET_STREAM, imageId, item));
  const auto* stream = dynamic_cast<const HVOX3PacketStreamItem*>(item);
  if (stream == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  out = stream;
  return HV_STATUS_SUCCESS;
}

}  // namespace

// ---- memory model ---------------------------------------------------------------

uint32_t memoryModelFromValue(const char* value, uint32_t code) {
  // A null value is what getenv returns for an unset variable, so the given code stands.
  if (value == nullptr) return code;
  // Only the first six letters of "partial" are compared.
  if (std::strncmp(value, "partial", 6) == 0) return HV_OX3_PACKET_MEMORY_PARTIAL;
  // These are case-sensitive prefix tests: "fuller" selects the full model, while "Full" matches
  // nothing and keeps the given code.
  if (std::strncmp(value, "full", 4) == 0) return HV_OX3_PACKET_MEMORY_FULL;
  if (std::strncmp(value, "old", 3) == 0) return HV_OX3_PACKET_MEMORY_OLD;
  if (std::strncmp(value, "default", 7) == 0) return HV_OX3_PACKET_MEMORY_DEFAULT;
  return code;
}

uint32_t memoryModelFromEnvironment(uint32_t code) {
  return memoryModelFromValue(std::getenv(HV_OX3_MEMORY_MODEL_VARIABLE), code);
}

// The estimate has a part per slot, a part per packet divided by the band count, and a fixed part.
// With 32 packets per block and band, 1000 blocks, 3 bands and 30000 packets: 96000 slots * 8 =
// 768000, 30000 * 3.4 / 3 = 34000, and with 11814 the result is 813814.
uint64_t estimateDecodeMemory(const HVOX3ImageDesc& desc, const HVOX3PacketStreamItem& stream) {
  constexpr double kBytesPerSlot = 8.0;
  constexpr double kBytesPerPacketBand = 3.4;
  constexpr uint64_t kFixed = 11814;
  constexpr double kLimit = 18446744073709551615.0;  // rounds to 2^64
  // Slots of the image: at most 2^8 x 2^32 x 2^16, which fits 64 bits.
  const uint64_t slots =
      uint64_t{desc.packetsPerBlockBand} * desc.totalBlocks * uint64_t{desc.bandCount};
  // Zero bands would make this a floating-point division by zero; slots is then 0 too, so the
  // result is just the fixed part.
  const double perPacket = desc.bandCount == 0 ? 0.0
                                               : static_cast<double>(stream.packetCount) *
                                                     kBytesPerPacketBand / desc.bandCount;
  const double estimate = static_cast<double>(slots) * kBytesPerSlot + perPacket;
  // Written as a negated "less than" so that a NaN also ends here. Converting a double of 2^64 or
  // more to uint64_t is undefined, so the test must come before the cast.
  if (!(estimate < kLimit)) return UINT64_MAX;
  const uint64_t bytes = static_cast<uint64_t>(estimate);
  // The largest double below 2^64 is 2^64 - 2048, so a plain addition of 11814 could still wrap.
  return saturatingAdd(bytes, kFixed);
}

uint32_t selectMemoryModel(uint32_t code, uint64_t estimate, const HVOX3PacketStreamItem& stream) {
  // The default is resolved first so that a partial model chosen here also goes through the stream
  // test below. An estimate equal to the threshold already counts as partial. For example, a large
  // estimate on a stream with a non-zero flagA goes from default to partial and ends as full.
  if (code == HV_OX3_PACKET_MEMORY_DEFAULT) {
    code = estimate < HV_OX3_PARTIAL_MODEL_THRESHOLD ? HV_OX3_PACKET_MEMORY_FULL
                                                      : HV_OX3_PACKET_MEMORY_PARTIAL;
  }
  // Only the layout-2 reader can walk a block row for the partial cache.
  if (code == HV_OX3_PACKET_MEMORY_PARTIAL &&
      (stream.packetOrder != HV_OX3_PACKET_ORDER_INTERLEAVED ||
       stream.packetLayout != HV_OX3_PACKET_LAYOUT_BUFFERED || stream.flagA() != 0)) {
    code = HV_OX3_PACKET_MEMORY_FULL;
  }
  return code;
}

// Opens no stream itself, unlike the initialize() methods of the file-based classes. bytes stays 0
// on every failure.
HVStatus estimateImageDecodeMemory(HVOX3Container* container, uint32_t imageId, uint64_t& bytes) {
  bytes = 0;
  if (container == nullptr) return HV_STATUS_OX3_BAD_ARGUMENT;
  const HVOX3ImageInfoItem* info = nullptr;
  HV_RETURN_IF_ERROR(findDescriptionItem(*container, imageId, info));
  const HVOX3PacketStreamItem* stream = nullptr;
  HV_RETURN_IF_ERROR(findPacketStreamItem(*container, imageId, stream));
  bytes = estimateDecodeMemory(*info->desc(), *stream);
  return HV_STATUS_SUCCESS;
}

// Only the type and the image id are specific here; both index fields are wildcards, so
// findImageItem needs no position to find an item.
HVOX3ItemKey imageItemKey(uint32_t type, uint32_t imageId) {
  HVOX3ItemKey key(type, HVOX3WildcardIndex, HVOX3WildcardIndex, imageId);
  key.flagA = 0xFF;
  key.flagB = 0xFF;
  return key;
}

// ---- image info -----------------------------------------------------------------

HVOX3ImageInfo::HVOX3ImageInfo(HVOX3Container* container, uint32_t imageId)
    : container_(container), imageId_(imageId) {}

HVOX3ImageInfo::~HVOX3ImageInfo() = default;

HVStatus HVOX3ImageInfo::initialize() {
  if (initialized_) return HV_STATUS_OX3_BAD_CONTEXT;
  // Set before any work, so a failed attempt cannot be repeated on the same object either.
  initialized_ = true;
  if (container_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;

  HV_RETURN_IF_ERROR(findDescriptionItem(*container_, imageId_, descItem_));
  desc_.reset(new (std::nothrow) HVOX3ImageDesc(*descItem_->desc()));
  if (!desc_) return HV_STATUS_OX3_OUT_OF_MEMORY;

  // From here on a failure leaves desc_ set but width_ and height_ not yet computed, so callers
  // must go by the returned status and not by desc().
  auxRecord_.reset(new (std::nothrow) HVOX3AuxRecord());
  if (!auxRecord_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  HVOX3ImageEntry entry;
  HV_RETURN_IF_ERROR(container_->findImage(imageId_, entry));
  HVOX3ContainerIndex* index = container_->indexHolder();
  if (index == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  bool present = false;
  // The description must be loaded by now, because its colour space is an input to reading the
  // record. The present flag is dropped; hasGeo() asks the record itself.
  HV_RETURN_IF_ERROR(
      readImageAuxRecord(*index, entry.imageId, present, *auxRecord_, desc_->colourSpace));

  // The valid region is in the coordinates of firstLevel, so a cropped image reports its size at
  // that level. A stored width of 1000 with firstLevel 1 and a region from x 0 to 499 gives 500.
  if (isCropped()) {
    width_ = static_cast<uint32_t>(desc_->validRegion.width());
    height_ = static_cast<uint32_t>(desc_->validRegion.height());
  } else {
    width_ = desc_->width;
    height_ = desc_->height;
  }
  return HV_STATUS_SUCCESS;
}

// Maps a region given relative to the crop to a level, again relative to the crop's origin at that
// level. Level 0 here is the description's firstLevel. With a valid region starting at x 100, a
// region from x 40 to 79 at level 0 is mapped to 140 to 179, and subtracting 100 gives 40 to 79
// again.
HVStatus HVOX3ImageInfo::regionAtLevel(const HVRect& region, uint32_t level, HVRect& out) const {
  out = HVRect();
  if (!desc_) return HV_STATUS_OX3_BAD_CONTEXT;
  // This bounds the level for the signed cast but does not compare it with getLevelCount(); a
  // higher level up to 63 is passed on to the description.
  if (level > HV_OX3_MAX_LEVELS) return HV_STATUS_OX3_BAD_ARGUMENT;
  const int32_t l = static_cast<int32_t>(level);
  HVRect own;
  HV_RETURN_IF_ERROR(desc_->regionAtLevel(l, true, true, own));
  HVRect mapped;
  HV_RETURN_IF_ERROR(desc_->levelRect(l, region, true, mapped));
  // Both rectangles fit 32 bits; their difference fits 33.
  const int64_t x0 = int64_t{mapped.x0} - own.x0;
  const int64_t y0 = int64_t{mapped.y0} - own.y0;
  const int64_t x1 = int64_t{mapped.x1} - own.x0;
  const int64_t y1 = int64_t{mapped.y1} - own.y0;
  // The subtraction can leave the 32-bit range at either end: 2^31 - 1 less an origin of -1 is
  // 2^31. out is still the empty rectangle when this is refused.
  if (x0 < INT32_MIN || y0 < INT32_MIN || x1 > INT32_MAX || y1 > INT32_MAX || x0 > INT32_MAX ||
      y0 > INT32_MAX || x1 < INT32_MIN || y1 < INT32_MIN) {
    return HV_STATUS_OX3_INTEGER_OVERFLOW;
  }
  out.set(static_cast<int32_t>(x0), static_cast<int32_t>(y0), static_cast<int32_t>(x1),
          static_cast<int32_t>(y1));
  return HV_STATUS_SUCCESS;
}

HVStatus HVOX3ImageInfo::getDimsAtLevel(uint32_t level, uint32_t& width, uint32_t& height) const {
  width = 0;
  height = 0;
  if (!desc_) return HV_STATUS_OX3_BAD_CONTEXT;
  if (level > HV_OX3_MAX_LEVELS) return HV_STATUS_OX3_BAD_ARGUMENT;
  HVRect r;
  // Uses the same flags as regionAtLevel() does for its own rectangle, so this size belongs to the
  // origin subtracted there.
  HV_RETURN_IF_ERROR(desc_->regionAtLevel(static_cast<int32_t>(level), true, true, r));
  width = static_cast<uint32_t>(r.width());
  height = static_cast<uint32_t>(r.height());
  return HV_STATUS_SUCCESS;
}

uint32_t HVOX3ImageInfo::getLevelCount() const {
  if (!desc_) return 0;
  // validate() keeps firstLevel at or below levelCount, so the subtraction cannot wrap: 5 levels
  // with firstLevel 2 leave 3.
  return isCropped() ? uint32_t{desc_->levelCount} - desc_->firstLevel : desc_->levelCount;
}

uint32_t HVOX3ImageInfo::getBandCount() const { return desc_ ? desc_->bandCount : 0; }

bool HVOX3ImageInfo::isCropped() const {
  if (!desc_) return false;
  // As the description counts it: a first level below full resolution is a
  // crop even when its valid region has the numbers of the whole image.
  if (desc_->firstLevel != 0) return true;
  HVRect whole;
  // The casts keep their value because validate() limits both sides to 2^31 - 1.
  whole.setFromSize(static_cast<int32_t>(desc_->width), static_cast<int32_t>(desc_->height));
  return desc_->validRegion != whole;
}

uint32_t HVOX3ImageInfo::bytesPerSample() const { return desc_ ? desc_->bytesPerSample() : 0; }

bool HVOX3ImageInfo::hasGeo() const { return auxRecord_ && auxRecord_->isPresent(); }
// The 0.0 returned without a record looks like a real origin of 0, so callers should ask hasGeo()
// to tell them apart.
double HVOX3ImageInfo::getXOrigin() const { return auxRecord_ ? auxRecord_->xOrigin : 0.0; }
double HVOX3ImageInfo::getYOrigin() const { return auxRecord_ ? auxRecord_->yOrigin : 0.0; }
double HVOX3ImageInfo::getXResolution() const {
  return auxRecord_ ? auxRecord_->xResolution : 0.0;
}
double HVOX3ImageInfo::getYResolution() const {
  return auxRecord_ ? auxRecord_->yResolution : 0.0;
}
// The pixel stays owned by the auxiliary record; null means that there is no record or that it
// holds no such pixel.
const HVPixel* HVOX3ImageInfo::getNoDataPixel() const {
  return auxRecord_ ? auxRecord_->noDataPixel.get() : nullptr;
}
const HVPixel* HVOX3ImageInfo::getBackgroundPixel() const {
  return auxRecord_ ? auxRecord_->backgroundPixel.get() : nullptr;
}

HVOX3FileImageInfo::HVOX3FileImageInfo(HVOX3FileContainer* container, uint32_t imageId)
    : HVOX3ImageInfo(container, imageId), fileContainer_(container) {}

HVStatus HVOX3FileImageInfo::initialize() {
  if (fileContainer_ == nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  HV_RETURN_IF_ERROR(fileContainer_->openStream());
  const HVStatus status = HVOX3ImageInfo::initialize();
  // The stream is closed before the status is examined, so a failed read closes it too. The read
  // error takes precedence over a closing error.
  const HVStatus closed = fileContainer_->closeStream();
  HV_RETURN_IF_ERROR(status);
  return closed;
}

// ---- decoder state --------------------------------------------------------------

HVOX3DecoderBase::HVOX3DecoderBase(HVOX3ImageInfo* info) : info_(info) {}

HVOX3DecoderBase::~HVOX3DecoderBase() = default;

HVStatus HVOX3DecoderBase::readImageItems() {
  if (info_ == nullptr || info_->desc() == nullptr || info_->container() == nullptr) {
    return HV_STATUS_OX3_BAD_CONTEXT;
  }
  HV_RETURN_IF_ERROR(findPacketStreamItem(*info_->container(), info_->imageId(), streamItem_));
  // A separate copy lets the decoder set the packet order and layout while the info's description
  // keeps the values it was read with.
  desc_.reset(new (std::nothrow) HVOX3ImageDesc(*info_->desc()));
  if (!desc_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  desc_->packetOrder = streamItem_->packetOrder;
  desc_->packetLayout = streamItem_->packetLayout;
  return HV_STATUS_SUCCESS;
}

HVOX3DecoderState::HVOX3DecoderState(HVOX3FileImageInfo* info, uint32_t memoryModel)
    : HVOX3DecoderBase(info), fileInfo_(info), memoryModel_(memoryModel) {}

HVOX3DecoderState::~HVOX3DecoderState() = default;

HVStatus HVOX3DecoderState::chooseMemoryModel() {
  // The environment takes precedence over the code given to the constructor. Without a description
  // and a stream item no estimate is possible, and the code is stored unresolved.
  const uint32_t code = memoryModelFromEnvironment(memoryModel_);
  if (!desc_ || streamItem_ == nullptr) {
    memoryModel_ = code;
    return HV_STATUS_SUCCESS;
  }
  memoryModel_ = selectMemoryModel(code, estimateDecodeMemory(*desc_, *streamItem_), *streamItem_);
  return HV_STATUS_SUCCESS;
}

// Each call duplicates the container's stream, so the reader that fills the store and those of the
// block sources each get their own stream object. fileInfo_ and desc_ are used untested:
// initialize() must have set them up first.
HVStatus HVOX3DecoderState::makeReader(std::unique_ptr<HVOX3PacketReader>& reader) {
  reader.reset();
  std::unique_ptr<HVStream> stream = fileInfo_->fileContainer()->duplicateStream();
  if (!stream) return HV_STATUS_OX3_IO_ERROR;
  // The reader owns the duplicate (it is deleted also when the layout is
  // refused).
  reader = newPacketReader(desc_.get(), *streamItem_, std::move(stream), desc_->optimizable,
                           keepOpen_);
  return reader ? HV_STATUS_SUCCESS : HV_STATUS_OX3_FORMAT_ERROR;
}

HVStatus HVOX3DecoderState::initialize() {
  if (initialized_) return HV_STATUS_OX3_BAD_CONTEXT;
  initialized_ = true;
  if (fileInfo_ == nullptr || fileInfo_->fileContainer() == nullptr) {
    return HV_STATUS_OX3_BAD_CONTEXT;
  }
  HVOX3FileContainer* container = fileInfo_->fileContainer();
  HV_RETURN_IF_ERROR(container->openStream());
  const HVStatus read = readImageItems();
  const HVStatus closed = container->closeStream();
  HV_RETURN_IF_ERROR(read);
  HV_RETURN_IF_ERROR(closed);
  // A container that keeps its stream open lets the readers keep theirs.
  keepOpen_ = container->stream() != nullptr && container->stream()->isOpen();

  // Needs the description and stream item from readImageItems(), and must come before the store is
  // built with the resulting model.
  HV_RETURN_IF_ERROR(chooseMemoryModel());
  std::unique_ptr<HVOX3PacketReader> reader;
  HV_RETURN_IF_ERROR(makeReader(reader));
  ownedStore_.reset(new (std::nothrow) HVOX3PacketStore(desc_.get(), memoryModel_));
  if (!ownedStore_) return HV_STATUS_OX3_OUT_OF_MEMORY;
  store_ = ownedStore_.get();
  // This reader lives only until the return; later reading goes through readers made by
  // createBlockSource().
  return ownedStore_->fill(*reader);
}

HVStatus HVOX3DecoderState::createBlockSource(std::unique_ptr<HVOX3ReaderPacketSource>& source) {
  source.reset();
  // ownedStore_ is set only after the container checks and a first successful makeReader(), so
  // this test also covers what makeReader() relies on.
  if (!initialized_ || !ownedStore_) return HV_STATUS_OX3_BAD_CONTEXT;
  std::unique_ptr<HVOX3PacketReader> reader;
  HV_RETURN_IF_ERROR(makeReader(reader));
  // The source takes over its reader but gets only a bare pointer to the store, which this state
  // keeps owning and which all its sources share.
  source.reset(new (std::nothrow) HVOX3ReaderPacketSource(ownedStore_.get(), std::move(reader)));
  return source ? HV_STATUS_SUCCESS : HV_STATUS_OX3_OUT_OF_MEMORY;
}

}  // namespace Halvern
