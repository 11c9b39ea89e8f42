// The image reader of an OX2 stream: an image stage of the strip pipeline
// over an OX2 stream, most often the window onto an OX2 tile embedded in an
// OX3 file, or over an OX2 file of its own.
//
// initialize() reads the stream's trailing metadata, opens the OX2 file
// (ox2/ox2_file.h) and describes the image: size (the file's crop
// rectangle), pixel layout, data type, colour map, special pixels, dynamic
// range, magnification range and georeferencing. Reads are served by one
// HVOX2DecodeState, made by the first decodeBegin and reused after; it
// delivers the strips of a read in order.
//
// Stream usage 2 keeps the stream open between strips; memory model 4 keeps
// every tile in memory once it is loaded.
#pragma once

#include <cstdint>
#include <memory>

#include "ox3/geometry.h"
#include "ox3/ovrin_reader_base.h"
#include "support/status.h"

namespace Halvern {

class HVFileSpec;
class HVOX2DecodeState;
class HVOX2ImageFile;
class HVPixelBuffer;
class HVScene;
class HVStream;

// The reader's strip height after construction, and the finest
// magnification, 2^this.
constexpr uint32_t HV_OX2_READER_STRIP_HEIGHT = 64;
constexpr int32_t HV_OX2_READER_MAX_MAG_LEVEL = 20;
// Stream usage that keeps the stream open; memory model that preloads.
constexpr uint32_t HV_OX2_READER_KEEP_OPEN_USAGE = 2;
constexpr uint32_t HV_OX2_READER_PRELOAD_MODEL = 4;

class HVOX2ImageReader : public HVOvrinImageReader {
 public:
  // Over a stream, borrowed until setOwnsFile(true) hands it over. The
  // world-file stream is borrowed and used once by initialize; a world file
  // is applied exactly when one is given.
  HVOX2ImageReader(HVStream* stream, HVStream* worldFileStream, uint32_t memoryModel,
                   uint32_t streamUsage);
  // Over a file of its own, which initialize opens (the reader owns the
  // file).
  HVOX2ImageReader(const HVFileSpec& file, HVStream* worldFileStream, uint32_t memoryModel,
                   uint32_t streamUsage);
  ~HVOX2ImageReader() override;

  // With true the reader closes and deletes its stream in its destructor;
  // with false it gives the stream back to the caller.
  void setOwnsFile(bool owns);
  // Whether the reader owns its stream, or will own the file it opens.
  bool getOwnsFile() const;

  // Metadata, OX2 file, image description. HV_STATUS_READER_CANT_OPEN_FILE when
  // a file of its own cannot be opened; HV_STATUS_READER_METADATA_READ_ERROR
  // when the metadata cannot be reached;
  // HV_STATUS_READER_UNSUPPORTED_COLORSPACE /
  // HV_STATUS_READER_UNSUPPORTED_DATATYPE for a layout without a mapping; the
  // statuses of the OX2 file and of the image setters. After a failure the
  // reader must not be read.
  HV_MUST_USE HVStatus initialize() override;

  // The size of the level nearest the magnification.
  HV_MUST_USE HVStatus getDimsAtMag(double magnification, uint32_t& width, uint32_t& height) const override;
  // The stream's size (the file's without a stream); -1 when unknown.
  int64_t getPhysicalFileSize() override;
  // By the nearest level: coordinates floor(v + 0.5) shifted down rounding
  // towards minus infinity, lengths rounding away from zero.
  HV_MUST_USE HVStatus scaleCoordToMag(double value, double magnification, double& out) const override;
  HV_MUST_USE HVStatus scaleLengthToMag(double value, double magnification, double& out) const override;
  uint32_t getStripHeight() const override { return stripHeight_; }
  // HV_STATUS_READER_INVALID_STRIPHEIGHT for 0 (the strip height stays).
  HV_MUST_USE HVStatus setStripHeight(uint32_t rows) override;

  // Maps the scene to the file (HV_STATUS_OX2_SUPPORT_TOO_LARGE when it leaves
  // the image) and starts the decode state's read.
  HV_MUST_USE HVStatus decodeBegin(const HVScene& scene) override;
  // The next strip of the read; the strip scene is not looked at.
  HV_MUST_USE HVStatus decodeStrip(HVPixelBuffer& buffer, const HVScene& strip) override;
  HV_MUST_USE HVStatus decodeEnd() override;

  // The file's level count less its removed levels.
  uint32_t getLevelCount() override;
  // The header's three version bytes and 0.
  void getFileVersion(uint8_t& first, uint8_t& second, uint8_t& third, uint8_t& fourth) override;

  // Null before initialize succeeded.
  const HVOX2ImageFile* imageFile() const { return imageFile_.get(); }
  bool getDither() const { return dither_; }

 private:
  HV_MUST_USE HVStatus openOwnFile();
  HV_MUST_USE HVStatus readTrailingMetadata();
  HV_MUST_USE HVStatus setup();
  HV_MUST_USE HVStatus mapScene(const HVScene& scene, HVRect& fileRect, int32_t& fileLevel) const;

  std::unique_ptr<HVOX2ImageFile> imageFile_;
  bool dither_ = false;
  std::unique_ptr<HVOX2DecodeState> decodeState_;
  uint32_t stripHeight_ = HV_OX2_READER_STRIP_HEIGHT;
  // Closes a stream before deleting it.
  struct StreamCloser {
    void operator()(HVStream* stream) const;
  };

  std::unique_ptr<HVFileSpec> fileSpec_;                 // null unless reading a file of its own
  std::unique_ptr<HVStream, StreamCloser> ownedStream_;  // set when the reader owns stream_
  HVStream* stream_;                                     // borrowed, or ownedStream_
  HVStream* worldFileStream_;                            // borrowed until the set-up has used it
};

// A new reader of an OX2 tile over its embedded stream, which the reader
// takes over (it is deleted with the reader, also when initialize fails);
// not initialised. The tiled reader (tiled/tiled_reader.h) makes its OX2 tiles
// through this function. HV_STATUS_NO_MEMORY when the reader cannot be made
// (the stream is deleted then), HV_STATUS_UTILS_NULL_POINTER without a
// stream.
HV_MUST_USE HVStatus newOX2TileReader(std::unique_ptr<HVStream> stream, uint32_t memoryModel,
                          uint32_t streamUsage, std::unique_ptr<HVOvrinImageReader>& out);

}  // namespace Halvern
