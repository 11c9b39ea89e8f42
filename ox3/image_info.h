// The per-image view of a native OX3 image inside a container, and the
// decoding state built on it.
//
// HVOX3ImageInfo finds the image's description item, keeps a copy of the
// description, reads the auxiliary record and answers size, levels, bands,
// georeferencing and level geometry. HVOX3DecoderState finds the image's
// packet-stream item, chooses the memory model under which the packets are
// indexed, fills an HVOX3PacketStore through a packet reader and afterwards
// hands out packet sources, each with a packet reader (and a stream) of its
// own.
//
// Memory models (the packet store's cache kinds): 1 "old", 2 "full",
// 3 "partial", and 4 "default", which becomes 2 or 3 by the decoding-memory
// estimate before the store is built. HV_OX3_MEMORY_MODEL overrides the
// program's choice; it is compared by prefix and case-sensitively: the first
// six letters of "partial", "full", "old", "default", in that order.
#pragma once

#include <cstdint>
#include <memory>

#include "image/pixel.h"
#include "ox3/aux_record.h"
#include "ox3/geometry.h"
#include "ox3/image_desc.h"
#include "ox3/item_key.h"
#include "ox3/packet_source.h"
#include "ox3/packet_store.h"
#include "support/status.h"

namespace Halvern {

class HVOX3Container;
class HVOX3FileContainer;
class HVOX3ImageInfoItem;
class HVOX3PacketStreamItem;

// The default model: full or partial by the memory estimate.
constexpr uint32_t HV_OX3_PACKET_MEMORY_DEFAULT = 4;
// At or above this estimate the default model is the partial one.
constexpr uint64_t HV_OX3_PARTIAL_MODEL_THRESHOLD = uint64_t{1} << 28;
// The environment variable that overrides the memory model.
constexpr const char* HV_OX3_MEMORY_MODEL_VARIABLE = "HV_OX3_MEMORY_MODEL";

// The model named by a value of HV_OX3_MEMORY_MODEL (null: unset), or `code`
// when the value names none.
uint32_t memoryModelFromValue(const char* value, uint32_t code);
// memoryModelFromValue of the environment's HV_OX3_MEMORY_MODEL.
uint32_t memoryModelFromEnvironment(uint32_t code);

// The model a decoder state uses for a code (after the environment's
// override) and the image's estimate: the default becomes full below
// HV_OX3_PARTIAL_MODEL_THRESHOLD, else partial; partial stays only for a
// stream of order 1, layout 2 and flagA 0 (it becomes full otherwise). Other
// codes pass unchanged.
uint32_t selectMemoryModel(uint32_t code, uint64_t estimate, const HVOX3PacketStreamItem& stream);

// Bytes a decoder needs for the image's packet index: 8 per packet slot of
// the image, 3.4 per stored packet and band, and a fixed 11814. Computed in
// 64 bits and double precision; saturates at the largest uint64.
uint64_t estimateDecodeMemory(const HVOX3ImageDesc& desc, const HVOX3PacketStreamItem& stream);
// The estimate for an image of the container by its description and packet
// stream items; HV_STATUS_OX3_BAD_CONTEXT when either is missing.
HV_MUST_USE HVStatus estimateImageDecodeMemory(HVOX3Container* container, uint32_t imageId, uint64_t& bytes);

// The lookup key of an image's item of a type: index0 and index1 match any
// value, index2 is the image id.
HVOX3ItemKey imageItemKey(uint32_t type, uint32_t imageId);

class HVOX3ImageInfo {
 public:
  // The container is borrowed and must outlive the view.
  HVOX3ImageInfo(HVOX3Container* container, uint32_t imageId);
  virtual ~HVOX3ImageInfo();
  HVOX3ImageInfo(const HVOX3ImageInfo&) = delete;
  HVOX3ImageInfo& operator=(const HVOX3ImageInfo&) = delete;

  // Finds the description item and copies the description; reads the
  // auxiliary record when the image has one. HV_STATUS_OX3_BAD_CONTEXT for a
  // second call or an image without a description item; the statuses of the
  // lookups and of the record's reading.
  HV_MUST_USE virtual HVStatus initialize();
  // `region` (relative to the valid region at the first level) at `level`
  // (levels below the first level), relative to the level image's origin.
  HV_MUST_USE virtual HVStatus regionAtLevel(const HVRect& region, uint32_t level, HVRect& out) const;
  // The size of the image (its valid region) `level` levels below the first.
  HV_MUST_USE virtual HVStatus getDimsAtLevel(uint32_t level, uint32_t& width, uint32_t& height) const;

  // The description's level count, less its first level when cropped.
  uint32_t getLevelCount() const;
  uint32_t getBandCount() const;
  // The description has a region: a first level other than 0, or a valid
  // region that is not the whole stored image.
  bool isCropped() const;
  uint32_t bytesPerSample() const;
  uint32_t getWidth() const { return width_; }
  uint32_t getHeight() const { return height_; }

  // From the auxiliary record (0 or null without one).
  bool hasGeo() const;
  double getXOrigin() const;
  double getYOrigin() const;
  double getXResolution() const;
  double getYResolution() const;
  const HVPixel* getNoDataPixel() const;
  const HVPixel* getBackgroundPixel() const;
  // Null before initialize.
  const HVOX3AuxRecord* auxRecord() const { return auxRecord_.get(); }

  // The copy of the description; null before initialize.
  const HVOX3ImageDesc* desc() const { return desc_.get(); }
  HVOX3Container* container() const { return container_; }
  uint32_t imageId() const { return imageId_; }
  bool initialized() const { return initialized_; }

 private:
  HVOX3Container* container_;  // borrowed
  bool initialized_ = false;
  uint32_t imageId_;
  std::unique_ptr<HVOX3ImageDesc> desc_;
  const HVOX3ImageInfoItem* descItem_ = nullptr;  // borrowed from the container's tree
  uint32_t width_ = 0;
  uint32_t height_ = 0;
  std::unique_ptr<HVOX3AuxRecord> auxRecord_;
};

// The view over a file container: its stream is open during initialize.
class HVOX3FileImageInfo : public HVOX3ImageInfo {
 public:
  HVOX3FileImageInfo(HVOX3FileContainer* container, uint32_t imageId);

  // Opens the container's stream, runs the base's initialize, closes the
  // stream; the first failure.
  HV_MUST_USE HVStatus initialize() override;

  HVOX3FileContainer* fileContainer() const { return fileContainer_; }

 private:
  HVOX3FileContainer* fileContainer_;  // borrowed; the base's container
};

class HVOX3DecoderBase {
 public:
  // The image info is borrowed and must outlive the decoder.
  explicit HVOX3DecoderBase(HVOX3ImageInfo* info);
  virtual ~HVOX3DecoderBase();
  HVOX3DecoderBase(const HVOX3DecoderBase&) = delete;
  HVOX3DecoderBase& operator=(const HVOX3DecoderBase&) = delete;

  // Finds the packet-stream item and copies the image info's description
  // with the stream's packet order and layout. HV_STATUS_OX3_BAD_CONTEXT when
  // the image info is not initialised or the image has no packet-stream item;
  // the lookup's status.
  HV_MUST_USE virtual HVStatus readImageItems();

  // The copy of the description with the packet order and layout; null
  // before readImageItems.
  const HVOX3ImageDesc* desc() const { return desc_.get(); }
  const HVOX3PacketStreamItem* packetStreamItem() const { return streamItem_; }
  HVOX3PacketStore* packetStore() const { return store_; }
  HVOX3ImageInfo* imageInfo() const { return info_; }

 protected:
  HVOX3ImageInfo* info_;            // borrowed
  HVOX3PacketStore* store_ = nullptr;  // borrowed from the subclass
  std::unique_ptr<HVOX3ImageDesc> desc_;
  const HVOX3PacketStreamItem* streamItem_ = nullptr;  // borrowed from the container's tree
};

class HVOX3DecoderState : public HVOX3DecoderBase {
 public:
  // The image info is borrowed, initialised, and must outlive the state.
  HVOX3DecoderState(HVOX3FileImageInfo* info, uint32_t memoryModel);
  ~HVOX3DecoderState() override;

  // Reads the image's items, chooses the memory model and fills the packet
  // store through a packet reader over a duplicate of the container's
  // stream. HV_STATUS_OX3_BAD_CONTEXT for a second call; HV_STATUS_OX3_IO_ERROR
  // when the stream cannot be duplicated; HV_STATUS_OX3_FORMAT_ERROR for a
  // packet layout no reader reads; the statuses of the lookups, the stream and
  // the store's filling.
  HV_MUST_USE HVStatus initialize();

  // A new packet source over the state's store with a packet reader over a
  // new duplicate of the container's stream. HV_STATUS_OX3_BAD_CONTEXT before
  // initialize; HV_STATUS_OX3_IO_ERROR when the stream cannot be duplicated;
  // HV_STATUS_OX3_FORMAT_ERROR for a layout without reader;
  // HV_STATUS_OX3_OUT_OF_MEMORY when the source cannot be allocated.
  HV_MUST_USE HVStatus createBlockSource(std::unique_ptr<HVOX3ReaderPacketSource>& source);

  // Replaces the stored code by the one in use: the environment's, else the
  // stored one; the default by the estimate; partial only for a stream of
  // order 1, layout 2 and flagA 0. Always 0.
  HV_MUST_USE HVStatus chooseMemoryModel();

  uint32_t memoryModel() const { return memoryModel_; }
  HVOX3FileImageInfo* fileImageInfo() const { return fileInfo_; }

 private:
  // A packet reader over a new duplicate of the container's stream.
  HV_MUST_USE HVStatus makeReader(std::unique_ptr<HVOX3PacketReader>& reader);

  HVOX3FileImageInfo* fileInfo_;  // borrowed; the base's image info
  std::unique_ptr<HVOX3PacketStore> ownedStore_;
  uint32_t memoryModel_;
  bool initialized_ = false;
  // Whether the readers keep their streams open between uses, as the
  // container keeps its own.
  bool keepOpen_ = true;
};

}  // namespace Halvern
