/*
 * Reads binary PGM and PPM pictures, writes them, and converts between interleaved samples and one
 * plane per band. Both reading paths share one header parser: readPnm decodes a raster held in
 * memory, while HVPnmFileSource keeps the file open and decodes rows as regions are asked for.
 * That source must be opened before a region is requested, and since it only moves forward through
 * the file, requests must not go back above the first row it still holds. Samples are 16 bits wide
 * in memory; in a file they take one byte up to a maximum value of 255 and two bytes, high byte
 * first, above it.
 */
#include "tools/pnm.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <new>

#include <sys/stat.h>

namespace Halvern {

namespace {

// Unlike std::isspace, the answer does not depend on the locale.
bool isSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// A cursor over the header bytes.
class HeaderReader {
 public:
  HeaderReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  // Skips white space and comments (from '#' to the end of the line), then
  // reads a decimal number no larger than `limit`. False when there is none,
  // it is too large, or it runs into the end of the bytes.
  bool number(uint64_t limit, uint64_t& value) {
    value = 0;
    while (pos_ < size_) {
      if (isSpace(data_[pos_])) {
        ++pos_;
      } else if (data_[pos_] == '#') {
        while (pos_ < size_ && data_[pos_] != '\n' && data_[pos_] != '\r') ++pos_;
      } else {
        break;
      }
    }
    size_t digits = 0;
    while (pos_ < size_ && data_[pos_] >= '0' && data_[pos_] <= '9') {
      // The value is within the limit before each step, and the callers' limits are at most
      // UINT32_MAX, so this cannot overflow 64 bits. With limit 65535, the text 65536 reaches 6553
      // * 10 + 6 and is refused on its last digit.
      value = value * 10 + (data_[pos_] - '0');
      if (value > limit) return false;
      ++pos_;
      ++digits;
    }
    // A number must end in white space or a comment, not the end of the file.
    return digits > 0 && pos_ < size_ && (isSpace(data_[pos_]) || data_[pos_] == '#');
  }
  // The single white-space byte between the maximum value and the raster.
  bool rasterSeparator() {
    if (pos_ >= size_ || !isSpace(data_[pos_])) return false;
    ++pos_;
    return true;
  }
  // After a complete header this is the raster's offset: for "P5", "4 2" and "255", each ended by
  // one newline, it is 3 + 4 + 4 = 11.
  size_t position() const { return pos_; }
  // Moves without a bounds check, so the caller must know that n bytes are there.
  void skip(size_t n) { pos_ += n; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

HVStatus readPnmHeader(const uint8_t* data, size_t size, HVPnmHeader& out) {
  out = HVPnmHeader();
  if (data == nullptr || size < 2 || data[0] != 'P' || (data[1] != '5' && data[1] != '6')) {
    return HV_STATUS_IMAGE_READ_ERROR;
  }
  const uint16_t bands = data[1] == '5' ? 1 : 3;
  HeaderReader header(data, size);
  header.skip(2);
  // Without this check "P512 3" would pass as a P5 header of width 12. With only two bytes there
  // is nothing to look at, and the first number() fails instead.
  if (size > 2 && !isSpace(data[2]) && data[2] != '#') return HV_STATUS_IMAGE_READ_ERROR;
  uint64_t width = 0, height = 0, maxValue = 0;
  // The calls share one cursor, so their order is the order of the fields in the header: width,
  // height, maximum value. number() leaves the byte that ends a number unread, which is why
  // rasterSeparator() can still inspect it.
  if (!header.number(UINT32_MAX, width) || !header.number(UINT32_MAX, height) ||
      !header.number(65535, maxValue) || width == 0 || height == 0 || maxValue == 0) {
    return HV_STATUS_IMAGE_READ_ERROR;
  }
  // A comment right after the maximum value would swallow the raster's first
  // bytes; the format allows only one white-space byte there.
  if (!header.rasterSeparator()) return HV_STATUS_IMAGE_READ_ERROR;
  out.shape.width = static_cast<uint32_t>(width);
  out.shape.height = static_cast<uint32_t>(height);
  out.shape.bands = bands;
  out.shape.maxValue = static_cast<uint16_t>(maxValue);
  out.rasterOffset = header.position();
  return HV_STATUS_SUCCESS;
}

HVStatus readPnm(const uint8_t* data, size_t size, HVPnmImage& out, uint64_t maxSampleBytes) {
  out = HVPnmImage();
  HVPnmHeader parsed;
  HV_RETURN_IF_ERROR(readPnmHeader(data, size, parsed));
  const uint64_t width = parsed.shape.width;
  const uint64_t height = parsed.shape.height;
  const uint64_t maxValue = parsed.shape.maxValue;
  const uint16_t bands = parsed.shape.bands;
  const uint64_t bytesPerSample = maxValue <= 255 ? 1 : 2;
  // Width and height are below 2^32 each, so their product fits 64 bits.
  const uint64_t pixels = width * height;
  const uint64_t remaining = size - parsed.rasterOffset;
  // Dividing the bytes left avoids a product that could overflow. A 4 x 2 PPM with maximum value
  // 1023 has 8 pixels of 6 bytes, so at least 48 bytes must follow the header. Bytes beyond the
  // raster are ignored.
  if (pixels > remaining / (bands * bytesPerSample)) return HV_STATUS_IMAGE_READ_ERROR;
  const uint64_t sampleCount = pixels * bands;
  // The limit applies to the size in memory, so a raster with one byte per sample counts double.
  if (sampleCount * sizeof(uint16_t) > maxSampleBytes) return HV_STATUS_IMAGE_ALLOCATION_FAILED;

  HVPnmImage image;
  try {
    image.samples.resize(static_cast<size_t>(sampleCount));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  const uint8_t* raster = data + parsed.rasterOffset;
  for (size_t i = 0; i < image.samples.size(); ++i) {
    const uint16_t v = bytesPerSample == 1
                           ? raster[i]
                           : static_cast<uint16_t>((raster[2 * i] << 8) | raster[2 * i + 1]);
    // Decoding goes into a local image, so a sample above the declared maximum leaves out empty
    // rather than half filled.
    if (v > maxValue) return HV_STATUS_IMAGE_READ_ERROR;
    image.samples[i] = v;
  }
  image.width = static_cast<uint32_t>(width);
  image.height = static_cast<uint32_t>(height);
  image.bands = bands;
  image.maxValue = static_cast<uint16_t>(maxValue);
  out = std::move(image);
  return HV_STATUS_SUCCESS;
}

namespace {

// Drops the result of fclose, which is enough after reading or on an error path. writePnmFile
// closes its file by hand because there the result matters.
struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

}  // namespace

HVStatus readPnmFile(const std::string& path, HVPnmImage& out) {
  out = HVPnmImage();
  FilePtr f(std::fopen(path.c_str(), "rb"));
  if (!f) return HV_STATUS_IMAGE_OPEN_ERROR;
  // Reads in pieces, so that the size of the file is never trusted ahead.
  std::vector<uint8_t> bytes;
  uint8_t chunk[65536];
  for (;;) {
    const size_t n = std::fread(chunk, 1, sizeof(chunk), f.get());
    if (n > 0) {
      // A raster takes no more bytes in the file than its samples take in memory, so the sample
      // limit also bounds the raster here; the extra 4096 bytes leave room for the header.
      if (bytes.size() + n > kPnmMaxSampleBytes + 4096) return HV_STATUS_IMAGE_ALLOCATION_FAILED;
      try {
        bytes.insert(bytes.end(), chunk, chunk + n);
      } catch (const std::bad_alloc&) {
        return HV_STATUS_IMAGE_ALLOCATION_FAILED;
      }
    }
    // A short read means the end of the file or an error; ferror tells them apart after the loop.
    if (n < sizeof(chunk)) break;
  }
  if (std::ferror(f.get())) return HV_STATUS_IMAGE_OPEN_ERROR;
  return readPnm(bytes.data(), bytes.size(), out);
}

HVPnmFileSource::~HVPnmFileSource() {
  if (file_ != nullptr) (void)std::fclose(file_);  // only read from
}

HVStatus HVPnmFileSource::open(const std::string& path) {
  // One object serves one file: once fopen has succeeded, a second call is refused, even if the
  // first failed later on.
  if (file_ != nullptr) return HV_STATUS_OX3_BAD_CONTEXT;
  file_ = std::fopen(path.c_str(), "rb");
  if (file_ == nullptr) return HV_STATUS_IMAGE_OPEN_ERROR;
  try {
    // The header and its comments must fit in these first kHeaderLimit bytes. The read usually
    // takes in raster bytes too, and a pipe cannot be rewound, so they stay in pending_ for
    // readBytes, starting at pendingAt_.
    pending_.resize(kHeaderLimit);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  const size_t n = std::fread(pending_.data(), 1, pending_.size(), file_);
  if (std::ferror(file_)) return HV_STATUS_IMAGE_OPEN_ERROR;
  pending_.resize(n);
  HV_RETURN_IF_ERROR(readPnmHeader(pending_.data(), pending_.size(), header_));
  pendingAt_ = static_cast<size_t>(header_.rasterOffset);

  const HVImageShape& shape = header_.shape;
  const uint64_t rowBytes =
      uint64_t{shape.width} * shape.bands * (shape.bitsPerSample() == 8 ? 1 : 2);
  // A regular file must hold the whole raster; a pipe shows a short one
  // only when it is reached.
  struct stat info {};
  if (fstat(fileno(file_), &info) == 0 && S_ISREG(info.st_mode)) {
    const uint64_t size = static_cast<uint64_t>(info.st_size);
    // The first test keeps the subtraction from wrapping below zero. The division counts whole
    // rows: with an 11-byte header and 4-byte rows, a file of 18 bytes holds 7 / 4 = 1 row, too
    // few for a height of 2.
    if (size < header_.rasterOffset ||
        (size - header_.rasterOffset) / rowBytes < shape.height) {
      return HV_STATUS_IMAGE_READ_ERROR;
    }
  }
  try {
    rowBytes_.resize(static_cast<size_t>(rowBytes));
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  return HV_STATUS_SUCCESS;
}

// Delivers the next count raster bytes, first from what open() read ahead and then from the file.
// With 3 bytes pending and 10 wanted, 3 are copied and 7 are read. False when the file ends early.
bool HVPnmFileSource::readBytes(uint8_t* bytes, size_t count) {
  const size_t fromPending = std::min(count, pending_.size() - pendingAt_);
  std::copy_n(pending_.data() + pendingAt_, fromPending, bytes);
  pendingAt_ += fromPending;
  if (pendingAt_ == pending_.size() && !pending_.empty()) {
    // Assigning a new vector gives the memory back, which clear() would not do.
    pending_ = std::vector<uint8_t>();
    pendingAt_ = 0;
  }
  const size_t rest = count - fromPending;
  return rest == 0 || std::fread(bytes + fromPending, 1, rest, file_) == rest;
}

// Decodes the next row in file order; it does not touch nextRow_, which the caller must advance.
HVStatus HVPnmFileSource::readRow(uint16_t* row) {
  if (!readBytes(rowBytes_.data(), rowBytes_.size())) return HV_STATUS_IMAGE_READ_ERROR;
  const uint16_t maxValue = header_.shape.maxValue;
  const uint8_t* in = rowBytes_.data();
  const size_t count = size_t{header_.shape.width} * header_.shape.bands;
  uint16_t largest = 0;
  if (header_.shape.bitsPerSample() == 8) {
    for (size_t i = 0; i < count; ++i) {
      row[i] = in[i];
      largest = std::max<uint16_t>(largest, in[i]);
    }
  } else {
    for (size_t i = 0; i < count; ++i) {
      row[i] = static_cast<uint16_t>((in[2 * i] << 8) | in[2 * i + 1]);
      largest = std::max(largest, row[i]);
    }
  }
  // The maximum is checked once for the whole row, so on failure row has already been overwritten.
  return largest <= maxValue ? HV_STATUS_SUCCESS : HV_STATUS_IMAGE_READ_ERROR;
}

// The view points into rows_, so a later call that has to read more rows can overwrite or move
// what it shows. Requests that lie within the held rows, rowsY0_ up to but not including nextRow_,
// are served without reading.
HVStatus HVPnmFileSource::region(uint32_t x0, uint32_t y0, uint32_t width, uint32_t height,
                                 HVSampleView& out) {
  out = HVSampleView();
  const HVImageShape& shape = header_.shape;
  if (file_ == nullptr || !regionInside(shape, x0, y0, width, height) || y0 < rowsY0_) {
    return HV_STATUS_OX3_BAD_ARGUMENT;
  }
  const size_t rowSamples = size_t{shape.width} * shape.bands;
  const uint32_t end = y0 + height;
  if (end > nextRow_) {
    // Rows already held that the request still needs move to the front;
    // rows before it are read and dropped.
    if (y0 < nextRow_) {
      // With rows 0 to 7 held and rows 6 to 9 wanted, rows 6 and 7 move to slots 0 and 1, and the
      // loop below reads rows 8 and 9 into slots 2 and 3.
      std::copy(rows_.begin() + static_cast<ptrdiff_t>((y0 - rowsY0_) * rowSamples),
                rows_.begin() + static_cast<ptrdiff_t>((nextRow_ - rowsY0_) * rowSamples),
                rows_.begin());
    }
    try {
      if (rows_.size() < size_t{height} * rowSamples) rows_.resize(size_t{height} * rowSamples);
    } catch (const std::bad_alloc&) {
      return HV_STATUS_IMAGE_ALLOCATION_FAILED;
    }
    // Skipped rows still have to be read, since a pipe cannot seek; each overwrites the front of
    // the buffer, and a bad sample in one fails the request.
    for (; nextRow_ < y0; ++nextRow_) HV_RETURN_IF_ERROR(readRow(rows_.data()));
    rowsY0_ = y0;
    for (; nextRow_ < end; ++nextRow_) {
      HV_RETURN_IF_ERROR(readRow(rows_.data() + (nextRow_ - rowsY0_) * rowSamples));
    }
  }
  out.rowStride = rowSamples;
  // Samples are interleaved, so column x0 starts x0 * bands samples into its row.
  out.data = rows_.data() + size_t{y0 - rowsY0_} * rowSamples + size_t{x0} * shape.bands;
  return HV_STATUS_SUCCESS;
}

HVStatus writePnm(const HVPnmImage& image, std::vector<uint8_t>& out) {
  out.clear();
  if ((image.bands != 1 && image.bands != 3) || image.width == 0 || image.height == 0 ||
      image.maxValue == 0 ||
      image.samples.size() != uint64_t{image.width} * image.height * image.bands) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  for (uint16_t v : image.samples) {
    if (v > image.maxValue) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  // The longest header, with two 10-digit sizes and a 5-digit maximum, has 31 characters, so it is
  // not cut short.
  char header[64];
  const int n =
      std::snprintf(header, sizeof(header), "P%c\n%u %u\n%u\n", image.bands == 1 ? '5' : '6',
                    image.width, image.height, unsigned{image.maxValue});
  const bool wide = image.maxValue > 255;
  try {
    out.reserve(static_cast<size_t>(n) + image.samples.size() * (wide ? 2 : 1));
    out.insert(out.end(), header, header + n);
    for (uint16_t v : image.samples) {
      // The high byte goes first, as readPnm expects: 1023 becomes 0x03, 0xFF.
      if (wide) out.push_back(static_cast<uint8_t>(v >> 8));
      out.push_back(static_cast<uint8_t>(v & 0xFF));
    }
  } catch (const std::bad_alloc&) {
    out.clear();
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  return HV_STATUS_SUCCESS;
}

HVStatus writePnmFile(const std::string& path, const HVPnmImage& image) {
  std::vector<uint8_t> bytes;
  // Encoding comes before fopen, which truncates, so an invalid image leaves an existing file
  // untouched.
  HV_RETURN_IF_ERROR(writePnm(image, bytes));
  FilePtr f(std::fopen(path.c_str(), "wb"));
  if (!f) return HV_STATUS_IMAGE_WRITE_ERROR;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) {
    return HV_STATUS_IMAGE_WRITE_ERROR;
  }
  // Buffered bytes may reach the disk only now, so a full disk can first show here. release()
  // keeps the deleter from closing the file a second time.
  if (std::fclose(f.release()) != 0) return HV_STATUS_IMAGE_WRITE_ERROR;
  return HV_STATUS_SUCCESS;
}

HVStatus pnmToPlanes(const HVPnmImage& image, std::vector<std::vector<int32_t>>& planes) {
  planes.clear();
  const size_t pixels = size_t{image.width} * image.height;
  if (image.bands == 0 || pixels == 0 || image.samples.size() != pixels * image.bands) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  try {
    planes.assign(image.bands, std::vector<int32_t>(pixels));
  } catch (const std::bad_alloc&) {
    planes.clear();
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  for (size_t i = 0; i < pixels; ++i) {
    // With 3 bands, band 1 of pixel 2 comes from sample 2 * 3 + 1 = 7.
    for (uint16_t b = 0; b < image.bands; ++b) planes[b][i] = image.samples[i * image.bands + b];
  }
  return HV_STATUS_SUCCESS;
}

HVStatus planesToPnm(const std::vector<std::vector<int32_t>>& planes, uint32_t width,
                     uint32_t height, uint16_t maxValue, HVPnmImage& out) {
  out = HVPnmImage();
  const size_t pixels = size_t{width} * height;
  if (planes.empty() || planes.size() > UINT16_MAX || pixels == 0 || maxValue == 0) {
    return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  for (const auto& p : planes) {
    // A plane may be longer than the picture; its surplus values are ignored.
    if (p.size() < pixels) return HV_STATUS_IMAGE_INVALID_ARGUMENT;
  }
  const uint16_t bands = static_cast<uint16_t>(planes.size());
  try {
    out.samples.resize(pixels * bands);
  } catch (const std::bad_alloc&) {
    return HV_STATUS_IMAGE_ALLOCATION_FAILED;
  }
  for (size_t i = 0; i < pixels; ++i) {
    for (uint16_t b = 0; b < bands; ++b) {
      // Plane values are signed and may lie outside the sample range: with maxValue 255, -3
      // becomes 0 and 260 becomes 255. The result therefore meets writePnm's check on the maximum.
      out.samples[i * bands + b] =
          static_cast<uint16_t>(std::clamp<int32_t>(planes[b][i], 0, maxValue));
    }
  }
  out.width = width;
  out.height = height;
  out.bands = bands;
  out.maxValue = maxValue;
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
