// The abstract byte stream with 64-bit positions, and the free functions that
// open, measure, copy and dispose of streams. The concrete kinds live in
// file_stream.h (HVFile64Stream, HVFileStream), mem_stream.h
// (HVDynamicMemStream) and sub_stream.h (HVSubStream).
#pragma once

#include <cstdint>
#include <memory>

#include "support/status.h"

namespace Halvern {

class HVFileSpec;

enum HVSeekDir : int32_t {
  HV_SEEK_BEGIN = 2,
  HV_SEEK_CUR = 3,
  HV_SEEK_END = 4,
};

class HVStream {
 public:
  virtual ~HVStream() = default;
  // Whether the last read met the end.
  virtual bool isEOF() = 0;
  virtual bool isOpen() = 0;
  HV_MUST_USE virtual HVStatus open() = 0;
  HV_MUST_USE virtual HVStatus close() = 0;
  // Bytes read; 0 on any failure.
  virtual uint32_t read(void* buffer, uint32_t count) = 0;
  // Bytes written; 0 on any failure.
  virtual uint32_t write(const void* buffer, uint32_t count) = 0;
  HV_MUST_USE virtual HVStatus seek(int64_t offset, HVSeekDir origin) = 0;
  // Position, negative on failure.
  virtual int64_t tell() = 0;
  // The largest position tell() can answer; a stream whose limit is below
  // INT64_MAX cannot hold a file that grows past it.
  virtual int64_t positionLimit() const { return INT64_MAX; }
  // A new, initialised but unopened stream on the same target, owned by the
  // caller; null on failure.
  virtual std::unique_ptr<HVStream> duplicate() = 0;
  // The status to report after a read or write came up short.
  HV_MUST_USE virtual HVStatus getLastError() = 0;
  virtual const char* getID() = 0;
};

// New opened file streams ("rb" / "wb"); null on failure.
std::unique_ptr<HVStream> openFile64StreamRead(const HVFileSpec& spec);
std::unique_ptr<HVStream> openFile64StreamWrite(const HVFileSpec& spec);
std::unique_ptr<HVStream> openFileStreamRead(const HVFileSpec& spec);
std::unique_ptr<HVStream> openFileStreamWrite(const HVFileSpec& spec);
// A new opened memory stream (4096 bytes, growth 1.6); null on failure.
std::unique_ptr<HVStream> newMemoryStream();
// Closes and deletes the stream, nulls the pointer; the close status (0 for
// a null pointer).
HV_MUST_USE HVStatus closeAndDeleteStream(std::unique_ptr<HVStream>& stream);
// The stream's size, the position left where it was; -1 on failure.
int64_t streamSize(HVStream* stream);
// For an open stream: a duplicate, opened and at the same position (null on
// any failure). For a closed one: the plain duplicate.
std::unique_ptr<HVStream> duplicateAtSamePosition(HVStream* stream);
// Copies from the source's position to its end, in chunks of 64 KiB. A
// source that stops delivering before its end answers the source's last
// error (HV_STATUS_FAILURE when that is success); a short write answers
// HV_STATUS_FAILURE; null streams answer HV_STATUS_UTILS_NULL_POINTER. A short
// copy is never success.
HV_MUST_USE HVStatus copyStream(HVStream* target, HVStream* source);
// Copies count bytes in chunks of at most 64 KiB. A source that ends before
// count bytes answers HV_STATUS_FAILURE after copying what it had; a failed
// read answers the source's last error, a short write the target's
// (HV_STATUS_FAILURE when that is success). Null streams answer
// HV_STATUS_UTILS_NULL_POINTER.
HV_MUST_USE HVStatus copyStreamBytes(HVStream* target, HVStream* source, uint64_t count);

}  // namespace Halvern
