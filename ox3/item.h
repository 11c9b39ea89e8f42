// Item types of an OX3 file: the classes that hold parsed payloads, their
// readers and writers, and the bounded view through which every payload is
// read.
//
//   type 0  HVOX3BlobItem            plain bytes
//   type 1  HVOX3ImageInfoItem       image description (image_desc.h)
//   type 2  HVOX3PositionedBlobItem  4-byte length + bytes: metadata block
//                                    (1, 0, id) and auxiliary record (3, 0, id)
//   type 4  HVOX3PacketStreamItem    packet stream of an image (the head only)
//   type 7  HVOX3SubstreamItem       embedded OX2 image stream (its range)
// Other types have no class: they are listed and copied unparsed.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ox3/item_key.h"
#include "ox3/item_tree.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVOX3ImageDesc;

constexpr uint32_t HV_OX3_ITEM_BLOB = 0;
constexpr uint32_t HV_OX3_ITEM_IMAGE_INFO = 1;
constexpr uint32_t HV_OX3_ITEM_POSITIONED_BLOB = 2;
constexpr uint32_t HV_OX3_ITEM_PACKET_STREAM = 4;
constexpr uint32_t HV_OX3_ITEM_SUBSTREAM = 7;

// index0 of the type-2 items of an image.
constexpr uint32_t HV_OX3_ITEM_ID_METADATA = 1;
constexpr uint32_t HV_OX3_ITEM_ID_AUX_RECORD = 3;

// A read-only window onto [start, end) of another stream that keeps the inner
// stream's positions: reads stop at `end`, seeks outside the window fail. A
// payload is parsed through one of these so that a reader never sees the
// next item's bytes.
class HVOX3PayloadView final : public HVStream {
 public:
  // `inner` is borrowed.
  HVOX3PayloadView(HVStream* inner, int64_t start, int64_t end)
      : inner_(inner), start_(start), end_(end) {}

  bool isEOF() override { return eof_; }
  bool isOpen() override { return inner_->isOpen(); }
  HV_MUST_USE HVStatus open() override;
  // Leaves the inner stream open.
  HV_MUST_USE HVStatus close() override { return HV_STATUS_SUCCESS; }
  uint32_t read(void* buffer, uint32_t count) override;
  uint32_t write(const void*, uint32_t) override { return 0; }
  HV_MUST_USE HVStatus seek(int64_t offset, HVSeekDir origin) override;
  int64_t tell() override { return inner_->tell(); }
  std::unique_ptr<HVStream> duplicate() override { return nullptr; }
  HV_MUST_USE HVStatus getLastError() override { return inner_->getLastError(); }
  const char* getID() override { return inner_->getID(); }

  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

 private:
  HVStream* inner_;  // borrowed
  int64_t start_;
  int64_t end_;
  bool eof_ = false;
};

// The concrete payload length of a payload that starts at the stream's
// position: `length`, or the bytes up to the stream's end when it is all
// ones. HV_STATUS_OX3_READ_ERROR when the position or the end cannot be had, or
// when the payload reaches past the end of the stream.
HV_MUST_USE HVStatus resolvePayloadLength(HVStream& stream, uint64_t length, uint64_t& resolved);

// ---- items -----------------------------------------------------------------

// Holds the item's key.
class HVOX3ItemRoot : public HVOX3TreeNode {
 public:
  explicit HVOX3ItemRoot(const HVOX3ItemKey& key) : key_(key) {}
  const HVOX3ItemKey& key() const { return key_; }

 private:
  HVOX3ItemKey key_;
};

class HVOX3Item : public HVOX3ItemRoot {
 public:
  explicit HVOX3Item(const HVOX3ItemKey& key) : HVOX3ItemRoot(key) {}
  ~HVOX3Item() override = default;

  // The key match of the two items' keys.
  virtual bool matches(const HVOX3Item& other) const;
  // A copy without file position.
  virtual std::unique_ptr<HVOX3Item> clone() const = 0;
  // No type of this system has children.
  virtual bool hasChildren() const { return false; }
  virtual bool equals(const HVOX3Item& other) const = 0;

  uint32_t type() const { return key().type; }
  uint8_t flagA() const { return key().flagA; }
  uint8_t flagB() const { return key().flagB; }
};

// Type 0: the payload bytes.
class HVOX3BlobItem final : public HVOX3Item {
 public:
  explicit HVOX3BlobItem(const HVOX3ItemKey& key) : HVOX3Item(key) {}
  std::unique_ptr<HVOX3Item> clone() const override;
  bool equals(const HVOX3Item& other) const override;

  void getData(const uint8_t*& bytes, uint32_t& count) const;
  void setData(std::vector<uint8_t> bytes) { data_ = std::move(bytes); }
  const std::vector<uint8_t>& bytes() const { return data_; }

 private:
  std::vector<uint8_t> data_;
};

// Type 1: the image description with the payload's flag word.
class HVOX3ImageInfoItem final : public HVOX3Item {
 public:
  explicit HVOX3ImageInfoItem(const HVOX3ItemKey& key);
  ~HVOX3ImageInfoItem() override;
  std::unique_ptr<HVOX3Item> clone() const override;
  bool equals(const HVOX3Item& other) const override;

  // Stores the description, owned or borrowed; an adjusted description also
  // sets flag-word bit 15 (the region record).
  void setImageDesc(std::unique_ptr<HVOX3ImageDesc> desc);
  void setImageDesc(HVOX3ImageDesc* borrowedDesc);
  HVOX3ImageDesc* desc() const { return desc_; }
  bool ownsDesc() const { return ownedDesc_ != nullptr; }

  // Stores the flag and sets or clears flag-word bit 17 with it.
  void setByteFlag(bool b);
  bool byteFlag() const { return byteFlag_; }
  void setFlagWord(uint64_t word) { flagWord_ = word; }
  uint64_t flagWord() const { return flagWord_; }

 private:
  void noteDesc();

  std::unique_ptr<HVOX3ImageDesc> ownedDesc_;
  HVOX3ImageDesc* desc_ = nullptr;  // ownedDesc_, or a borrowed description
  bool byteFlag_ = false;
  uint64_t flagWord_ = 6;
};

// Type 2: a 4-byte length N followed by N bytes.
class HVOX3PositionedBlobItem final : public HVOX3Item {
 public:
  explicit HVOX3PositionedBlobItem(const HVOX3ItemKey& key) : HVOX3Item(key) {}
  std::unique_ptr<HVOX3Item> clone() const override;
  bool equals(const HVOX3Item& other) const override;

  void setData(std::vector<uint8_t> bytes) { data_ = std::move(bytes); }
  const uint8_t* data() const { return data_.data(); }
  uint32_t length() const { return static_cast<uint32_t>(data_.size()); }
  const std::vector<uint8_t>& bytes() const { return data_; }

  // The payload's stream position and declared length, as the reader found them.
  void setPosition(int64_t position, uint64_t declaredLength);
  bool hasPosition() const { return hasPosition_; }
  int64_t position() const { return position_; }
  uint64_t declaredLength() const { return declaredLength_; }

 private:
  std::vector<uint8_t> data_;
  int64_t position_ = -1;
  uint64_t declaredLength_ = HVOX3LengthToEnd;
  bool hasPosition_ = false;
};

// Type 4: the head of an image's packet stream. The packets are read by the
// packet readers from packetDataPosition up to packetDataEnd.
class HVOX3PacketStreamItem final : public HVOX3Item {
 public:
  explicit HVOX3PacketStreamItem(const HVOX3ItemKey& key) : HVOX3Item(key) {}
  std::unique_ptr<HVOX3Item> clone() const override;
  bool equals(const HVOX3Item& other) const override;

  uint32_t packetOrder = 0;
  // 5 until read: a value no stream uses.
  uint32_t packetLayout = 5;
  uint64_t packetCount = 0;
  // Stream position of the first byte after the 8-byte packet count.
  int64_t packetDataPosition = 0;
  // Stream position one past the payload's last byte (0 until read).
  int64_t packetDataEnd = 0;
};

// Type 7: the byte range [start, end) of an embedded OX2 stream in the file.
class HVOX3SubstreamItem final : public HVOX3Item {
 public:
  explicit HVOX3SubstreamItem(const HVOX3ItemKey& key) : HVOX3Item(key) {}
  std::unique_ptr<HVOX3Item> clone() const override;
  bool equals(const HVOX3Item& other) const override;

  void setRange(int64_t start, int64_t end) {
    start_ = start;
    end_ = end;
  }
  int64_t start() const { return start_; }
  int64_t end() const { return end_; }

 private:
  int64_t start_ = 0;
  int64_t end_ = 0;
};

// ---- readers and writers -----------------------------------------------------

class HVOX3ItemReaderInterface {
 public:
  virtual ~HVOX3ItemReaderInterface() = default;
  // Parses the payload that starts at the stream's position and is
  // payloadLength bytes long (all ones: up to the end of the stream).
  HV_MUST_USE virtual HVStatus read(HVStream& stream, uint64_t payloadLength) = 0;
};

class HVOX3ItemReader : public HVOX3ItemReaderInterface {};

class HVOX3ItemWriterInterface {
 public:
  virtual ~HVOX3ItemWriterInterface() = default;
  // Writes the payload at the stream's position.
  HV_MUST_USE virtual HVStatus write(HVStream& stream) = 0;
};

class HVOX3ItemWriter : public HVOX3ItemWriterInterface {};

// Each reader and writer borrows the item it fills or writes.
class HVOX3BlobItemReader final : public HVOX3ItemReader {
 public:
  explicit HVOX3BlobItemReader(HVOX3BlobItem& item) : item_(item) {}
  HV_MUST_USE HVStatus read(HVStream& stream, uint64_t payloadLength) override;

 private:
  HVOX3BlobItem& item_;
};

class HVOX3BlobItemWriter final : public HVOX3ItemWriter {
 public:
  explicit HVOX3BlobItemWriter(HVOX3BlobItem& item) : item_(item) {}
  HV_MUST_USE HVStatus write(HVStream& stream) override;

 private:
  HVOX3BlobItem& item_;
};

class HVOX3ImageInfoItemReader final : public HVOX3ItemReader {
 public:
  explicit HVOX3ImageInfoItemReader(HVOX3ImageInfoItem& item) : item_(item) {}
  HV_MUST_USE HVStatus read(HVStream& stream, uint64_t payloadLength) override;

 private:
  HVOX3ImageInfoItem& item_;
};

class HVOX3ImageInfoItemWriter final : public HVOX3ItemWriter {
 public:
  explicit HVOX3ImageInfoItemWriter(HVOX3ImageInfoItem& item) : item_(item) {}
  // Refuses an item a reader would refuse: no description
  // (HV_STATUS_OX3_BAD_CONTEXT), key flags other than 0
  // (HV_STATUS_OX3_BAD_ARGUMENT), and what writeImageInfoPayload refuses.
  HV_MUST_USE HVStatus write(HVStream& stream) override;

 private:
  HVOX3ImageInfoItem& item_;
};

class HVOX3PositionedBlobItemReader final : public HVOX3ItemReader {
 public:
  explicit HVOX3PositionedBlobItemReader(HVOX3PositionedBlobItem& item) : item_(item) {}
  // HV_STATUS_OX3_FORMAT_ERROR when the length prefix claims more bytes than
  // the item holds.
  HV_MUST_USE HVStatus read(HVStream& stream, uint64_t payloadLength) override;

 private:
  HVOX3PositionedBlobItem& item_;
};

class HVOX3PositionedBlobItemWriter final : public HVOX3ItemWriter {
 public:
  explicit HVOX3PositionedBlobItemWriter(HVOX3PositionedBlobItem& item) : item_(item) {}
  HV_MUST_USE HVStatus write(HVStream& stream) override;

 private:
  HVOX3PositionedBlobItem& item_;
};

class HVOX3PacketStreamItemReader final : public HVOX3ItemReader {
 public:
  explicit HVOX3PacketStreamItemReader(HVOX3PacketStreamItem& item) : item_(item) {}
  // HV_STATUS_OX3_BAD_VERSION for key flags other than flagA 0 and flagB 0 or
  // 1.
  HV_MUST_USE HVStatus read(HVStream& stream, uint64_t payloadLength) override;

 private:
  HVOX3PacketStreamItem& item_;
};

// A packet stream is written only by the packet writers running as a
// payload writer: always HV_STATUS_OX3_NOTREACHED.
class HVOX3PacketStreamItemWriter final : public HVOX3ItemWriter {
 public:
  explicit HVOX3PacketStreamItemWriter(HVOX3PacketStreamItem& item) : item_(item) {}
  HV_MUST_USE HVStatus write(HVStream& stream) override;

 private:
  [[maybe_unused]] HVOX3PacketStreamItem& item_;
};

class HVOX3SubstreamItemReader final : public HVOX3ItemReader {
 public:
  explicit HVOX3SubstreamItemReader(HVOX3SubstreamItem& item) : item_(item) {}
  HV_MUST_USE HVStatus read(HVStream& stream, uint64_t payloadLength) override;

 private:
  HVOX3SubstreamItem& item_;
};

// An embedded stream is written only by copying its byte range: always
// HV_STATUS_OX3_NOTREACHED.
class HVOX3SubstreamItemWriter final : public HVOX3ItemWriter {
 public:
  explicit HVOX3SubstreamItemWriter(HVOX3SubstreamItem& item) : item_(item) {}
  HV_MUST_USE HVStatus write(HVStream& stream) override;

 private:
  [[maybe_unused]] HVOX3SubstreamItem& item_;
};

// The factories of the item tree, by the key's or item's type; null for a
// type without a class.
std::unique_ptr<HVOX3Item> newOX3ItemForKey(const HVOX3ItemKey& key);
std::unique_ptr<HVOX3ItemReader> newOX3ItemReader(HVOX3Item& item);
std::unique_ptr<HVOX3ItemWriter> newOX3ItemWriter(HVOX3Item& item);

}  // namespace Halvern
