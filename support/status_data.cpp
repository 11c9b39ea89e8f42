/*
 * Failure arguments travel through three lists of one process-wide store. pushStatus and the other
 * pushes build the pending list, commit turns it into the committed list, and popStatus turns that
 * into the reading list, whose records the typed pops remove from the front. formatStatusMessage
 * drives the pops from a template's placeholders, and getStatusString adds the numeric code. init
 * must run first: without a store, pushes are dropped and getStatusString prints the template
 * unfilled.
 */
#include "support/status_data.h"

#include <charconv>
#include <cstring>
#include <new>

#include "support/exception.h"
#include "support/status_message.h"

namespace Halvern {
namespace {

// A null list is absent, which differs from an empty one: a reading list whose records are all
// popped still exists until endReading or the next successful popStatus replaces it.
struct Store {
  std::unique_ptr<StatusData::RecordList> pending;
  std::unique_ptr<StatusData::RecordList> committed;
  std::unique_ptr<StatusData::RecordList> reading;
};

std::unique_ptr<Store> gStore;

// Removes the front record of the reading list into `record`.
HV_MUST_USE HVStatus takeReadingRecord(std::unique_ptr<Record>& record) {
  // Cleared first, so a failed take leaves the caller with null instead of an older record.
  record.reset();
  if (gStore == nullptr || gStore->reading == nullptr || gStore->reading->empty()) {
    return HV_STATUS_UTILS_STATUS_DATA_INIT;
  }
  record = std::move(gStore->reading->front());
  gStore->reading->pop_front();
  return HV_STATUS_SUCCESS;
}

// Takes the next record, which must be a T of kind `kind`.
template <typename T>
HV_MUST_USE HVStatus takeTyped(uint32_t kind, std::unique_ptr<Record>& record, const T*& typed) {
  // On success `typed` points into `record`, so the caller must keep `record` alive while using
  // it. The kind check is what makes the static_cast valid. A mismatched record is still consumed,
  // which keeps later arguments aligned: "%d %s" over a uint and the string "abc" prints "? abc".
  typed = nullptr;
  HV_RETURN_IF_ERROR(takeReadingRecord(record));
  if (record->kind() != kind) return HV_STATUS_UTILS_STATUS_DATA_TYPE;
  typed = static_cast<const T*>(record.get());
  return HV_STATUS_SUCCESS;
}

std::unique_ptr<char[]> copyText(const char* text) {
  if (text == nullptr) return nullptr;
  const size_t n = std::strlen(text) + 1;
  std::unique_ptr<char[]> copy(new char[n]);
  std::memcpy(copy.get(), text, n);
  return copy;
}

// Appends to a fixed buffer, always terminated, silently cutting what does
// not fit.
class BoundedText {
 public:
  BoundedText(char* out, size_t size) : out_(out), size_(size) {
    if (size_ > 0) out_[0] = '\0';
  }
  void put(char c) {
    // Written as length_ + 1 because size_ - 1 would wrap for a zero size. With size 4 the last
    // accepted character lands at index 2 and the zero at index 3.
    if (length_ + 1 >= size_) return;
    out_[length_++] = c;
    out_[length_] = '\0';
  }
  // `text` must not be null; putArgument substitutes a literal before calling.
  void put(const char* text) {
    for (; *text != '\0' && length_ + 1 < size_; ++text) put(*text);
  }
  void put(const char* first, const char* last) {
    for (; first != last && length_ + 1 < size_; ++first) put(*first);
  }

 private:
  char* out_;
  size_t size_;
  size_t length_ = 0;
};

// Numbers as printf prints them in the "C" locale, whatever the locale.
template <typename T>
void putNumber(BoundedText& out, T value) {
  // to_chars writes no terminating zero, so the digits are passed on as a range. The 32-bit values
  // used here need at most 11 characters.
  char digits[32];
  const std::to_chars_result r = std::to_chars(digits, digits + sizeof(digits), value);
  if (r.ec == std::errc()) out.put(digits, r.ptr);
}

void putFixed6(BoundedText& out, double value) {
  // Enough for the longest "%f" of a double (309 digits, point, 6 decimals).
  char digits[400];
  const std::to_chars_result r =
      std::to_chars(digits, digits + sizeof(digits), value, std::chars_format::fixed, 6);
  if (r.ec == std::errc()) out.put(digits, r.ptr);
}

// These letters must match the cases of putArgument. 'F' is handled by its default branch, so a
// letter added here alone would pop a file spec.
bool isPlaceholder(char c) {
  return c == 'F' || c == 'd' || c == 'f' || c == 's' || c == 'u';
}

// Pops the argument of placeholder `c` and writes it, or "?" when the pop
// fails.
void putArgument(BoundedText& out, char c) {
  // A failed pop breaks out to the "?" below; a successful one returns after writing.
  switch (c) {
    case 'd': {
      int32_t v = 0;
      if (StatusData::popInt(v) != HV_STATUS_SUCCESS) break;
      putNumber(out, v);
      return;
    }
    case 'u': {
      uint32_t v = 0;
      if (StatusData::popUint(v) != HV_STATUS_SUCCESS) break;
      putNumber(out, v);
      return;
    }
    case 'f': {
      double v = 0.0;
      if (StatusData::popDouble(v) != HV_STATUS_SUCCESS) break;
      putFixed6(out, v);
      return;
    }
    case 's': {
      std::unique_ptr<char[]> v;
      if (StatusData::popString(v) != HV_STATUS_SUCCESS) break;
      out.put(v != nullptr ? v.get() : "(null)");
      return;
    }
    default: {
      HVFileSpec v;
      if (StatusData::popFileSpec(v) != HV_STATUS_SUCCESS) break;
      const char* path = v.ansiPath();
      out.put(path != nullptr ? path : "");
      return;
    }
  }
  out.put('?');
}

}  // namespace

RecordString::RecordString(const char* text) : Record(HV_RECORD_STRING), string(copyText(text)) {}

HVStatus StatusData::init() {
  // A second init leaves the existing store and its lists untouched.
  if (gStore != nullptr) return HV_STATUS_UTILS_STATUS_DATA_INIT;
  gStore.reset(new (std::nothrow) Store);
  if (gStore == nullptr) return HV_STATUS_NO_MEMORY;
  return HV_STATUS_SUCCESS;
}

HVStatus StatusData::term() {
  if (gStore == nullptr) return HV_STATUS_UTILS_STATUS_DATA_INIT;
  gStore.reset();
  return HV_STATUS_SUCCESS;
}

bool StatusData::isInitialized() { return gStore != nullptr; }

void StatusData::pushStatus(HVStatus code) {
  if (gStore == nullptr) return;
  // Both old lists go before anything is allocated, so a failed push cannot leave an earlier
  // failure to be reported as this one. The reading list is not touched.
  gStore->committed.reset();
  gStore->pending.reset();
  try {
    // The list is built aside and installed only once it holds its status record, so a pending
    // list always begins with one, as popStatus requires.
    std::unique_ptr<RecordList> list(new RecordList);
    list->push_back(std::make_unique<RecordStatus>(code));
    gStore->pending = std::move(list);
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

void StatusData::pushRecord(std::unique_ptr<Record> record) {
  // The record is owned by this call, so an ignored one is destroyed on return.
  if (gStore == nullptr || gStore->pending == nullptr || record == nullptr) return;
  try {
    gStore->pending->push_back(std::move(record));
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
}

void StatusData::pushFileSpec(const HVFileSpec& spec) {
  // Checked here as well as in pushRecord, to avoid copying a file spec that would be dropped.
  if (gStore == nullptr || gStore->pending == nullptr) return;
  std::unique_ptr<Record> record;
  try {
    record = std::make_unique<RecordFileSpec>(spec);
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  pushRecord(std::move(record));
}

void StatusData::commit() {
  if (gStore == nullptr) return;
  // The move leaves no pending list, so further pushes are ignored until the next pushStatus.
  // Committing with nothing pending clears the committed list.
  gStore->committed = std::move(gStore->pending);
}

HVStatus StatusData::popStatus(HVStatus& code) {
  code = HV_STATUS_SUCCESS;
  if (gStore == nullptr || gStore->committed == nullptr) return HV_STATUS_UTILS_STATUS_DATA_INIT;
  // Taking the list makes each commit readable once, and replaces any reading list left from
  // before.
  gStore->reading = std::move(gStore->committed);
  std::unique_ptr<Record> record;
  const RecordStatus* typed = nullptr;
  HV_RETURN_IF_ERROR(takeTyped(HV_RECORD_STATUS, record, typed));
  code = typed->status;
  return HV_STATUS_SUCCESS;
}

HVStatus StatusData::popUint(uint32_t& value) {
  value = 0;
  std::unique_ptr<Record> record;
  const RecordUint* typed = nullptr;
  HV_RETURN_IF_ERROR(takeTyped(HV_RECORD_UINT, record, typed));
  // Copied out while `record` still owns the object `typed` points to.
  value = typed->value;
  return HV_STATUS_SUCCESS;
}

HVStatus StatusData::popInt(int32_t& value) {
  value = 0;
  std::unique_ptr<Record> record;
  const RecordInt* typed = nullptr;
  HV_RETURN_IF_ERROR(takeTyped(HV_RECORD_INT, record, typed));
  value = typed->value;
  return HV_STATUS_SUCCESS;
}

HVStatus StatusData::popDouble(double& value) {
  value = 0.0;
  std::unique_ptr<Record> record;
  const RecordDouble* typed = nullptr;
  HV_RETURN_IF_ERROR(takeTyped(HV_RECORD_DOUBLE, record, typed));
  value = typed->value;
  return HV_STATUS_SUCCESS;
}

HVStatus StatusData::popString(std::unique_ptr<char[]>& value) {
  value.reset();
  std::unique_ptr<Record> record;
  const RecordString* typed = nullptr;
  HV_RETURN_IF_ERROR(takeTyped(HV_RECORD_STRING, record, typed));
  // Running out of memory leaves as an exception here, although the other failures are returned as
  // a status.
  try {
    value = copyText(typed->string.get());
  } catch (const std::bad_alloc&) {
    throw HVUtilException(HV_STATUS_NO_MEMORY);
  }
  return HV_STATUS_SUCCESS;
}

// Unlike the other pops, this one leaves `value` unchanged on failure.
HVStatus StatusData::popFileSpec(HVFileSpec& value) {
  std::unique_ptr<Record> record;
  const RecordFileSpec* typed = nullptr;
  HV_RETURN_IF_ERROR(takeTyped(HV_RECORD_FILESPEC, record, typed));
  value = typed->fileSpec;
  return HV_STATUS_SUCCESS;
}

HVStatus StatusData::endReading() {
  if (gStore == nullptr) return HV_STATUS_UTILS_STATUS_DATA_INIT;
  gStore->reading.reset();
  return HV_STATUS_SUCCESS;
}

bool StatusData::hasPendingList() { return gStore != nullptr && gStore->pending != nullptr; }
bool StatusData::hasCommittedList() { return gStore != nullptr && gStore->committed != nullptr; }
bool StatusData::hasReadingList() { return gStore != nullptr && gStore->reading != nullptr; }

HVStatus formatStatusMessage(char* out, size_t outSize, const char* tmpl, HVStatus code) {
  // Built before the null check, so a null template still yields an empty, terminated text when
  // outSize is not zero.
  BoundedText text(out, outSize);
  if (tmpl == nullptr) return HV_STATUS_SUCCESS;
  // `percent` means the previous byte was an unconsumed '%'. `popped` means the status record has
  // been taken. With the argument 7, "100%% of %d" becomes "100% of 7", and the committed list is
  // first touched at the 'd'.
  bool percent = false;
  bool popped = false;
  for (const char* p = tmpl; *p != '\0'; ++p) {
    const char c = *p;
    if (!percent) {
      if (c == '%') {
        percent = true;
      } else {
        text.put(c);
      }
      continue;
    }
    percent = false;
    // "%%" and a '%' before any other byte both put that byte alone.
    if (!isPlaceholder(c)) {
      text.put(c);
      continue;
    }
    // Delayed until the first real placeholder, so a template without one neither needs nor
    // consumes committed records.
    if (!popped) {
      HVStatus recorded = HV_STATUS_SUCCESS;
      HV_RETURN_IF_ERROR(StatusData::popStatus(recorded));
      popped = true;
      if (recorded != code) {
        // Records of another status: drop them with the answer.
        (void)StatusData::endReading();  // the mismatch is the answer
        return HV_STATUS_FAILURE;
      }
    }
    // Called even when the buffer is full, so the records are consumed regardless of the cut.
    putArgument(text, c);
  }
  // A '%' as the last byte is dropped.
  if (popped) return StatusData::endReading();
  return HV_STATUS_SUCCESS;
}

const char* getStatusString(HVStatus code) {
  static char templateBuffer[4096];
  static char resultBuffer[4096];
  // Room kept for " [-2147483648]" and the terminating zero, so that the
  // code is never cut off however long the message.
  constexpr size_t kSuffixRoom = 16;
  // The longest suffix takes 14 characters plus the zero, 15 of the 16 bytes kept. The message
  // gets 4080 bytes, its own zero included.
  constexpr size_t kMessageRoom = sizeof(resultBuffer) - kSuffixRoom;

  std::memset(templateBuffer, 0, sizeof(templateBuffer));
  std::memset(resultBuffer, 0, sizeof(resultBuffer));
  BoundedText tmpl(templateBuffer, sizeof(templateBuffer));
  tmpl.put(lookupStatusMessage(code));

  if (StatusData::isInitialized()) {
    const HVStatus e = formatStatusMessage(resultBuffer, kMessageRoom, templateBuffer, code);
    if (e != HV_STATUS_SUCCESS) {
      // A new writer starts again at the front, so the error text replaces whatever was formatted
      // before the failure.
      BoundedText error(resultBuffer, kMessageRoom);
      error.put("error retrieving status string (");
      putNumber(error, static_cast<int32_t>(e));
      error.put(")");
    }
  } else {
    BoundedText plain(resultBuffer, kMessageRoom);
    plain.put(templateBuffer);
  }

  const size_t length = std::strlen(resultBuffer);
  // Starts on the message's terminating zero and may use the reserved room, which the writers
  // above could not reach.
  BoundedText suffix(resultBuffer + length, sizeof(resultBuffer) - length);
  suffix.put(" [");
  putNumber(suffix, static_cast<int32_t>(code));
  suffix.put("]");
  return resultBuffer;
}

}  // namespace Halvern
