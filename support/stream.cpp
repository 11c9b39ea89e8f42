/*
 * Builds the stream helpers on the HVStream interface alone, apart from the factories, which pick
 * a concrete class. A factory hands out a stream only after allocation, initialize and open have
 * all succeeded, and otherwise null. The copy loops ask isEOF right after each read to tell a
 * finished source from a failed one.
 */
#include "support/stream.h"

#include <memory>
#include <new>

#include "support/file_stream.h"
#include "support/mem_stream.h"

namespace Halvern {

namespace {

// Each copy function keeps a chunk of this size on the stack, so raising it raises their stack
// use.
constexpr uint32_t kCopyChunk = 65536;

// The status of a source that stopped delivering before its end: its own last
// error, never success.
HV_MUST_USE HVStatus sourceFailure(HVStream* source) {
  const HVStatus s = source->getLastError();
  return s != HV_STATUS_SUCCESS ? s : HV_STATUS_FAILURE;
}

template <typename Stream>
std::unique_ptr<HVStream> openFileStream(const HVFileSpec& spec, const char* mode) {
  auto stream = std::unique_ptr<Stream>(new (std::nothrow) Stream());
  // On any early return the unique_ptr destroys the partly prepared stream.
  if (!stream) return nullptr;
  if (stream->initialize(spec, mode) != HV_STATUS_SUCCESS) return nullptr;
  if (stream->open() != HV_STATUS_SUCCESS) return nullptr;
  return stream;
}

}  // namespace

std::unique_ptr<HVStream> openFile64StreamRead(const HVFileSpec& spec) {
  return openFileStream<HVFile64Stream>(spec, "rb");
}
std::unique_ptr<HVStream> openFile64StreamWrite(const HVFileSpec& spec) {
  return openFileStream<HVFile64Stream>(spec, "wb");
}
std::unique_ptr<HVStream> openFileStreamRead(const HVFileSpec& spec) {
  return openFileStream<HVFileStream>(spec, "rb");
}
std::unique_ptr<HVStream> openFileStreamWrite(const HVFileSpec& spec) {
  return openFileStream<HVFileStream>(spec, "wb");
}

std::unique_ptr<HVStream> newMemoryStream() {
  auto stream = std::unique_ptr<HVDynamicMemStream>(new (std::nothrow) HVDynamicMemStream());
  if (!stream) return nullptr;
  if (stream->initialize(4096, 1.6f) != HV_STATUS_SUCCESS) return nullptr;
  if (stream->open() != HV_STATUS_SUCCESS) return nullptr;
  return stream;
}

HVStatus closeAndDeleteStream(std::unique_ptr<HVStream>& stream) {
  if (stream == nullptr) return HV_STATUS_SUCCESS;
  const HVStatus s = stream->close();
  // Deleted even when close fails, so the returned status is the only trace of that failure.
  stream.reset();
  return s;
}

int64_t streamSize(HVStream* stream) {
  if (stream == nullptr) return -1;
  const int64_t here = stream->tell();
  if (here < 0) return -1;
  if (stream->seek(0, HV_SEEK_END) != HV_STATUS_SUCCESS) return -1;
  const int64_t size = stream->tell();
  // The position is restored before `size` is checked, so a failed tell at the end does not leave
  // the stream there.
  if (stream->seek(here, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return -1;
  return size < 0 ? -1 : size;
}

std::unique_ptr<HVStream> duplicateAtSamePosition(HVStream* stream) {
  if (stream == nullptr) return nullptr;
  // A closed stream has no position to carry over.
  if (!stream->isOpen()) return stream->duplicate();
  const int64_t here = stream->tell();
  if (here < 0) return nullptr;
  std::unique_ptr<HVStream> copy = stream->duplicate();
  if (!copy) return nullptr;
  // duplicate returns an unopened stream, so it must be opened before it can be positioned.
  if (copy->open() != HV_STATUS_SUCCESS) return nullptr;
  if (copy->seek(here, HV_SEEK_BEGIN) != HV_STATUS_SUCCESS) return nullptr;
  return copy;
}

// Both copies stop with a failure status when the source stops delivering
// before its end or the target takes fewer bytes than given: a short copy is
// never reported as success.
HVStatus copyStream(HVStream* target, HVStream* source) {
  if (target == nullptr || source == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  uint8_t chunk[kCopyChunk];
  for (;;) {
    const uint32_t got = source->read(chunk, kCopyChunk);
    // Asked before the write, while it still describes this read. A short read is accepted only at
    // the end.
    const bool atEnd = source->isEOF();
    if (got < kCopyChunk && !atEnd) return sourceFailure(source);
    // A source may report its end only on a further read that returns 0 bytes; nothing is written
    // then and the copy succeeds.
    if (got != 0 && target->write(chunk, got) != got) return HV_STATUS_FAILURE;
    if (atEnd) return HV_STATUS_SUCCESS;
  }
}

// A count beyond the source's end is a failure (HV_STATUS_FAILURE) after the
// bytes that were there have been copied.
HVStatus copyStreamBytes(HVStream* target, HVStream* source, uint64_t count) {
  if (target == nullptr || source == nullptr) return HV_STATUS_UTILS_NULL_POINTER;
  uint8_t chunk[kCopyChunk];
  uint64_t total = 0;
  // A count of 0 reads nothing and succeeds.
  while (total < count) {
    const uint64_t left = count - total;
    // For 100000 bytes the requests are 65536 and then 34464. The cast cannot lose bits because
    // `left` is below the chunk size there.
    const uint32_t ask = left < kCopyChunk ? static_cast<uint32_t>(left) : kCopyChunk;
    const uint32_t got = source->read(chunk, ask);
    if (got < ask && !source->isEOF()) return sourceFailure(source);
    if (got != 0 && target->write(chunk, got) != got) {
      const HVStatus s = target->getLastError();
      return s != HV_STATUS_SUCCESS ? s : HV_STATUS_FAILURE;
    }
    total += got;
    // Reached after the write, so the bytes before an early end are already in the target.
    if (got < ask) return HV_STATUS_FAILURE;
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
