// Typed arguments for status messages, and the printable text of a status.
//
// A failing operation that wants its message to name its arguments records
// them in the process-wide store:
//
//   StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
//   StatusData::pushFileSpec(spec);
//   StatusData::commit();
//   return HV_STATUS_READER_CANT_OPEN_FILE;
//
// and getStatusString later fills the message's placeholders from them.
// The store is used from the main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

#include "support/file_spec.h"
#include "support/status.h"

namespace Halvern {

// Kinds of the stored arguments.
constexpr uint32_t HV_RECORD_STATUS = 2;
constexpr uint32_t HV_RECORD_UINT = 3;
constexpr uint32_t HV_RECORD_INT = 4;
constexpr uint32_t HV_RECORD_DOUBLE = 5;
constexpr uint32_t HV_RECORD_STRING = 6;
constexpr uint32_t HV_RECORD_FILESPEC = 7;

// One stored argument.
class Record {
 public:
  virtual ~Record() = default;
  uint32_t kind() const { return kind_; }

 protected:
  explicit Record(uint32_t kind) : kind_(kind) {}

 private:
  uint32_t kind_;
};

class RecordStatus final : public Record {
 public:
  explicit RecordStatus(HVStatus s) : Record(HV_RECORD_STATUS), status(s) {}
  HVStatus status;
};

class RecordUint final : public Record {
 public:
  explicit RecordUint(uint32_t v) : Record(HV_RECORD_UINT), value(v) {}
  uint32_t value;
};

class RecordInt final : public Record {
 public:
  explicit RecordInt(int32_t v) : Record(HV_RECORD_INT), value(v) {}
  int32_t value;
};

class RecordDouble final : public Record {
 public:
  explicit RecordDouble(double v) : Record(HV_RECORD_DOUBLE), value(v) {}
  double value;
};

// Holds its own copy of the text; null stays null.
class RecordString final : public Record {
 public:
  explicit RecordString(const char* text);
  std::unique_ptr<char[]> string;
};

// Holds its own copy of the file spec.
class RecordFileSpec final : public Record {
 public:
  explicit RecordFileSpec(const HVFileSpec& spec) : Record(HV_RECORD_FILESPEC), fileSpec(spec) {}
  HVFileSpec fileSpec;
};

// The process-wide store: a pending list (the failure being recorded), a
// committed list (the last committed failure) and a reading list (the one
// being formatted). Each list is absent or an ordered list of records.
// Operations with a result answer HV_STATUS_UTILS_STATUS_DATA_INIT when the
// store does not exist; the others then do nothing. Allocation failures
// while pushing throw HVUtilException with HV_STATUS_NO_MEMORY.
class StatusData {
 public:
  using RecordList = std::deque<std::unique_ptr<Record>>;

  // Creates the empty store; HV_STATUS_UTILS_STATUS_DATA_INIT when it exists
  // already, HV_STATUS_NO_MEMORY when it cannot be allocated.
  HV_MUST_USE static HVStatus init();
  // Destroys the store with everything it holds.
  HV_MUST_USE static HVStatus term();
  static bool isInitialized();

  // Discards the committed list and any uncommitted pending list, then
  // starts a pending list with a status record.
  static void pushStatus(HVStatus code);
  // Appends an argument to the pending list (nothing when there is none).
  static void pushFileSpec(const HVFileSpec& spec);
  // The general form of the pushes: appends any record (null is ignored).
  static void pushRecord(std::unique_ptr<Record> record);
  // The pending list becomes the committed list.
  static void commit();

  // Starts reading the committed list and pops its status record.
  // HV_STATUS_UTILS_STATUS_DATA_INIT when nothing is committed,
  // HV_STATUS_UTILS_STATUS_DATA_TYPE when the first record is of another
  // kind.
  HV_MUST_USE static HVStatus popStatus(HVStatus& code);
  // Pop the next record of the reading list, which must be of the kind
  // asked for: HV_STATUS_UTILS_STATUS_DATA_INIT when no record is left,
  // HV_STATUS_UTILS_STATUS_DATA_TYPE on another kind. The record is removed
  // either way.
  HV_MUST_USE static HVStatus popUint(uint32_t& value);
  HV_MUST_USE static HVStatus popInt(int32_t& value);
  HV_MUST_USE static HVStatus popDouble(double& value);
  // Hands out a copy of the text (null when the record holds none).
  HV_MUST_USE static HVStatus popString(std::unique_ptr<char[]>& value);
  HV_MUST_USE static HVStatus popFileSpec(HVFileSpec& value);
  // Destroys the reading list.
  HV_MUST_USE static HVStatus endReading();

  // Test support: whether the lists exist (false without a store).
  static bool hasPendingList();
  static bool hasCommittedList();
  static bool hasReadingList();
};

// Copies `tmpl` into out[0, outSize), filling its placeholders ("%d", "%u",
// "%f", "%s", "%F" for a file spec's path; "%%" is one '%') from the
// committed records of `code`. The text is cut to fit with its terminating
// zero; records are consumed as if it were not. A missing or mistyped
// argument is written as "?". HV_STATUS_FAILURE when the committed records
// belong to another status (they are dropped); the store's own status when
// nothing is committed.
HV_MUST_USE HVStatus formatStatusMessage(char* out, size_t outSize, const char* tmpl, HVStatus code);

// The full printable text of a status: its message with the placeholders
// filled (when the store exists), a blank and the code in square brackets.
// Points to a buffer that the next call overwrites.
const char* getStatusString(HVStatus code);

}  // namespace Halvern
