/*
 * Exercises the status store and the message formatting that reads from it. A status and its
 * arguments collect on a pending list, commit turns that into the committed list, and popStatus
 * makes it the reading list, from which arguments are popped in the order they were pushed until
 * endReading. The formatting tests take the same path through formatStatusMessage and
 * getStatusString. The store is reached through static functions and outlives a test unless
 * terminated, so the fixture removes it between tests.
 */
#include "support/status_data.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/status_message.h"
#include "tests/support/process_stats_testutil.h"

namespace Halvern {
namespace {

// Gives each test a start without a store and removes the one it leaves. GoogleTest runs TearDown
// even after a failed ASSERT has ended the test body, so tests need not call term themselves.
class StatusDataTest : public testing::Test {
 protected:
  void SetUp() override {
    if (StatusData::isInitialized()) {
      EXPECT_EQ(StatusData::term(), HV_STATUS_SUCCESS);
    }
  }
  void TearDown() override {
    if (StatusData::isInitialized()) {
      EXPECT_EQ(StatusData::term(), HV_STATUS_SUCCESS);
    }
  }
};

// These helpers wrap a plain value in its record kind and hand the new record over to the store.
void pushUint(uint32_t v) { StatusData::pushRecord(std::make_unique<RecordUint>(v)); }
void pushInt(int32_t v) { StatusData::pushRecord(std::make_unique<RecordInt>(v)); }
void pushDouble(double v) { StatusData::pushRecord(std::make_unique<RecordDouble>(v)); }
void pushString(const char* v) { StatusData::pushRecord(std::make_unique<RecordString>(v)); }

TEST_F(StatusDataTest, StoreLifecycle) {
  EXPECT_FALSE(StatusData::isInitialized());
  // Terminating without a store and initializing twice are refused with the same status.
  EXPECT_EQ(StatusData::term(), HV_STATUS_UTILS_STATUS_DATA_INIT);
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  EXPECT_TRUE(StatusData::isInitialized());
  EXPECT_EQ(StatusData::init(), HV_STATUS_UTILS_STATUS_DATA_INIT);
  StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
  StatusData::pushFileSpec(HVFileSpec("/a"));
  StatusData::commit();
  StatusData::pushStatus(HV_STATUS_FAILURE);  // left pending
  // Terminating destroys whatever the lists still hold.
  EXPECT_EQ(StatusData::term(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(StatusData::isInitialized());
  EXPECT_FALSE(StatusData::hasPendingList());
}

TEST_F(StatusDataTest, WithoutStoreEverythingIsRefusedOrIgnored) {
  StatusData::pushStatus(HV_STATUS_FAILURE);
  StatusData::pushFileSpec(HVFileSpec("/a"));
  pushUint(1);
  StatusData::commit();
  // The odd starting values show that a refused pop still writes its output: 77 becomes
  // HV_STATUS_SUCCESS, and the 5 below becomes 0.
  HVStatus code = 77;
  EXPECT_EQ(StatusData::popStatus(code), HV_STATUS_UTILS_STATUS_DATA_INIT);
  EXPECT_EQ(code, HV_STATUS_SUCCESS);
  uint32_t u = 5;
  EXPECT_EQ(StatusData::popUint(u), HV_STATUS_UTILS_STATUS_DATA_INIT);
  EXPECT_EQ(u, 0u);
  EXPECT_EQ(StatusData::endReading(), HV_STATUS_UTILS_STATUS_DATA_INIT);
}

TEST_F(StatusDataTest, RecordsGoFromPendingToCommittedToReading) {
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  // Arguments without a pending list are dropped.
  StatusData::pushFileSpec(HVFileSpec("/dropped"));
  EXPECT_FALSE(StatusData::hasPendingList());

  StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
  StatusData::pushFileSpec(HVFileSpec("/data/in.ox3"));
  EXPECT_TRUE(StatusData::hasPendingList());
  EXPECT_FALSE(StatusData::hasCommittedList());
  StatusData::commit();
  EXPECT_FALSE(StatusData::hasPendingList());
  EXPECT_TRUE(StatusData::hasCommittedList());

  HVStatus code = 0;
  ASSERT_EQ(StatusData::popStatus(code), HV_STATUS_SUCCESS);
  EXPECT_EQ(code, HV_STATUS_READER_CANT_OPEN_FILE);
  // popStatus moved the list on from committed to reading, so the same failure cannot be started a
  // second time.
  EXPECT_FALSE(StatusData::hasCommittedList());
  EXPECT_TRUE(StatusData::hasReadingList());
  HVFileSpec spec;
  // The status itself was taken off by popStatus, which leaves the file spec as the only record.
  ASSERT_EQ(StatusData::popFileSpec(spec), HV_STATUS_SUCCESS);
  EXPECT_STREQ(spec.path(), "/data/in.ox3");
  EXPECT_EQ(StatusData::popFileSpec(spec), HV_STATUS_UTILS_STATUS_DATA_INIT);  // none left
  EXPECT_EQ(StatusData::endReading(), HV_STATUS_SUCCESS);
  EXPECT_FALSE(StatusData::hasReadingList());
  // Nothing committed any more.
  EXPECT_EQ(StatusData::popStatus(code), HV_STATUS_UTILS_STATUS_DATA_INIT);
}

TEST_F(StatusDataTest, NewStatusDiscardsAnUnreadFailure) {
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
  StatusData::commit();
  StatusData::pushStatus(HV_STATUS_FAILURE);
  // The older failure goes as soon as a new status is pushed, before the new one is committed, so
  // a reader never gets a stale failure in the meantime.
  EXPECT_FALSE(StatusData::hasCommittedList());
  StatusData::commit();
  HVStatus code = 0;
  ASSERT_EQ(StatusData::popStatus(code), HV_STATUS_SUCCESS);
  EXPECT_EQ(code, HV_STATUS_FAILURE);
}

TEST_F(StatusDataTest, PopsCheckKindsAndAlwaysConsume) {
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  // The store does not match arguments against the status, so this code can carry six records of
  // different kinds.
  StatusData::pushStatus(HV_STATUS_TEST_UINT32);
  pushUint(1);
  pushInt(-2);
  pushDouble(0.5);
  pushString("text");
  pushString(nullptr);
  StatusData::pushFileSpec(HVFileSpec("/f"));
  StatusData::commit();

  HVStatus code = 0;
  ASSERT_EQ(StatusData::popStatus(code), HV_STATUS_SUCCESS);
  int32_t i = 9;
  EXPECT_EQ(StatusData::popInt(i), HV_STATUS_UTILS_STATUS_DATA_TYPE);  // the uint goes
  // The uint 1 was at the front and is consumed despite the mismatch, with the output reset to 0.
  // The next popInt therefore finds -2 and not the same record again.
  EXPECT_EQ(i, 0);
  ASSERT_EQ(StatusData::popInt(i), HV_STATUS_SUCCESS);
  EXPECT_EQ(i, -2);
  double d = 0.0;
  ASSERT_EQ(StatusData::popDouble(d), HV_STATUS_SUCCESS);
  EXPECT_EQ(d, 0.5);
  std::unique_ptr<char[]> s;
  ASSERT_EQ(StatusData::popString(s), HV_STATUS_SUCCESS);
  EXPECT_STREQ(s.get(), "text");
  ASSERT_EQ(StatusData::popString(s), HV_STATUS_SUCCESS);
  // A null string comes back as a null pointer, not as an empty string, and replaces the "text"
  // still held from the pop before.
  EXPECT_EQ(s, nullptr);
  uint32_t u = 0;
  EXPECT_EQ(StatusData::popUint(u), HV_STATUS_UTILS_STATUS_DATA_TYPE);  // the file spec goes
  // An exhausted list is reported with a different status from a record of the wrong kind.
  EXPECT_EQ(StatusData::popUint(u), HV_STATUS_UTILS_STATUS_DATA_INIT);
  EXPECT_EQ(StatusData::endReading(), HV_STATUS_SUCCESS);
}

// One formatting run: record fills the store, tmpl is formatted for HV_STATUS_TEST_UINT32, and
// both the text and the returned status are compared. The lambdas capture nothing, which lets them
// convert to a plain function pointer.
struct FormatCase {
  const char* what;
  const char* tmpl;
  void (*record)();  // leaves the store as the case needs it
  const char* expected;
  HVStatus status;
};

// In "missing and mistyped arguments", %u prints 7, %d meets the uint 8 and uses it up for a "?",
// and the last two find no record and print "?" as well; the result is still success. In "percent
// forms", %% prints one percent sign, the unknown %x keeps only its x, and a lone % at the end
// disappears. When the status cannot be read, the text stops before the first placeholder, leaving
// "a ".
const FormatCase kFormatCases[] = {
    {"unsigned", "status test uint32=%u",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); pushUint(4000000000u); StatusData::commit(); },
     "status test uint32=4000000000", HV_STATUS_SUCCESS},
    {"signed", "status test int32=%d",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); pushInt(-2147483647 - 1); StatusData::commit(); },
     "status test int32=-2147483648", HV_STATUS_SUCCESS},
    {"double", "status test double=%f",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); pushDouble(-2.5); StatusData::commit(); },
     "status test double=-2.500000", HV_STATUS_SUCCESS},
    {"string", "status test string=%s",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); pushString("a%sb"); StatusData::commit(); },
     "status test string=a%sb", HV_STATUS_SUCCESS},
    {"null string", "[%s]",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); pushString(nullptr); StatusData::commit(); },
     "[(null)]", HV_STATUS_SUCCESS},
    {"file spec", "status test filespec=%F",
     [] {
       StatusData::pushStatus(HV_STATUS_TEST_UINT32);
       // The directory and the name are joined with a slash, and the space in the name is printed
       // without quoting.
       StatusData::pushFileSpec(HVFileSpec("/data", "a b.ox3"));
       StatusData::commit();
     },
     "status test filespec=/data/a b.ox3", HV_STATUS_SUCCESS},
    {"every kind in order",
     "status test uint=%u uint=%u double=%f string=%s string=%s string=%s foo",
     [] {
       StatusData::pushStatus(HV_STATUS_TEST_UINT32);
       pushUint(1);
       pushUint(2);
       pushDouble(3.25);
       pushString("x");
       // An empty string prints as nothing, unlike a null one, which prints as (null).
       pushString("");
       pushString("z");
       StatusData::commit();
     },
     "status test uint=1 uint=2 double=3.250000 string=x string= string=z foo", HV_STATUS_SUCCESS},
    {"missing and mistyped arguments", "%u %d %u %s",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); pushUint(7); pushUint(8); StatusData::commit(); },
     "7 ? ? ?", HV_STATUS_SUCCESS},
    {"percent forms", "100%% %x %%d %",
     [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); StatusData::commit(); },
     "100% x %d ", HV_STATUS_SUCCESS},
    {"another status was committed", "a %u b",
     [] { StatusData::pushStatus(HV_STATUS_TEST_INT32); pushUint(7); StatusData::commit(); },
     "a ", HV_STATUS_FAILURE},
    {"nothing committed", "a %u b", [] {}, "a ", HV_STATUS_UTILS_STATUS_DATA_INIT},
    {"empty template", "", [] { StatusData::pushStatus(HV_STATUS_TEST_UINT32); StatusData::commit(); }, "",
     HV_STATUS_SUCCESS},
};

TEST_F(StatusDataTest, FormatsEveryPlaceholderKind) {
  for (const FormatCase& c : kFormatCases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
    c.record();
    char out[256];
    // With the buffer full of X, the comparison holds only if the formatter writes its own
    // terminator, even for the empty template.
    std::memset(out, 'X', sizeof(out));
    EXPECT_EQ(formatStatusMessage(out, sizeof(out), c.tmpl, HV_STATUS_TEST_UINT32), c.status);
    EXPECT_STREQ(out, c.expected);
    // Whatever was read is gone; a template without placeholders reads
    // nothing.
    EXPECT_FALSE(StatusData::hasReadingList());
    // Each case needs a fresh store, or records left by one would be read by the next.
    ASSERT_EQ(StatusData::term(), HV_STATUS_SUCCESS);
  }
}

TEST_F(StatusDataTest, TemplateWithoutPlaceholderLeavesTheStoreAlone) {
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  StatusData::pushStatus(HV_STATUS_TEST_UINT32);
  pushUint(3);
  StatusData::commit();
  char out[64];
  EXPECT_EQ(formatStatusMessage(out, sizeof(out), "ox3 bad argument", HV_STATUS_TEST_UINT32), HV_STATUS_SUCCESS);
  EXPECT_STREQ(out, "ox3 bad argument");
  // The status is popped only for a template that has a placeholder, so these records remain for a
  // later reader.
  EXPECT_TRUE(StatusData::hasCommittedList());
  EXPECT_FALSE(StatusData::hasReadingList());
}

TEST_F(StatusDataTest, FormattingNeverWritesPastTheBuffer) {
  const std::string full = "status test uint=1 uint=2 double=3.250000 string=xyz string= string=" +
                           std::string(300, 'q') + " foo";
  const std::string longString(300, 'q');
  // Runs from no buffer at all to one with a byte to spare; full.size() + 1 is the first size that
  // holds the whole text and its terminator.
  for (size_t size = 0; size <= full.size() + 2; ++size) {
    SCOPED_TRACE(size);
    ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
    StatusData::pushStatus(HV_STATUS_TEST_MIXED);
    pushUint(1);
    pushUint(2);
    pushDouble(3.25);
    pushString("xyz");
    pushString("");
    pushString(longString.c_str());
    StatusData::commit();
    // Exactly `size` bytes, so that the sanitizers see any overrun.
    std::unique_ptr<char[]> out(size > 0 ? new char[size] : nullptr);
    // A cut text still counts as success, and so does a null buffer of size 0.
    ASSERT_EQ(formatStatusMessage(out.get(), size, lookupStatusMessage(HV_STATUS_TEST_MIXED), HV_STATUS_TEST_MIXED),
              HV_STATUS_SUCCESS);
    if (size > 0) {
      // One byte is kept for the terminator: size 1 gives an empty string and size 5 gives "stat".
      const size_t kept = size - 1 < full.size() ? size - 1 : full.size();
      EXPECT_EQ(std::string(out.get()), full.substr(0, kept));
    }
    // The records were consumed as if nothing had been cut.
    EXPECT_FALSE(StatusData::hasReadingList());
    ASSERT_EQ(StatusData::term(), HV_STATUS_SUCCESS);
  }
}

TEST_F(StatusDataTest, StatusStrings) {
  struct Case {
    const char* what;
    // When false, the case runs with no store at all, and the loop leaves out its checks on the
    // store.
    bool withStore;
    void (*record)();
    HVStatus code;
    const char* expected;
  };
  // The bracketed number is the code printed as signed, so 0xFFFFFFFF shows as -1. If the records
  // cannot be read, the message carries the reason in parentheses: 3070 when nothing was
  // committed, 1 when the records belong to another status. Without a store, the template is shown
  // with its %F unfilled.
  const Case cases[] = {
      {"success", true, [] {}, HV_STATUS_SUCCESS, "Success [0]"},
      {"no row", true, [] {}, HV_STATUS_NO_MEMORY, "unknown status [8]"},
      {"first of a repeated code", true, [] {}, 50000, "hv_lib_ovrin_core base [50000]"},
      {"code printed signed", true, [] {}, 0xFFFFFFFFu, "unknown status [-1]"},
      {"file spec filled", true,
       [] {
         StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
         StatusData::pushFileSpec(HVFileSpec("/data/in.ox3"));
         StatusData::commit();
       },
       HV_STATUS_READER_CANT_OPEN_FILE, "can't open file: /data/in.ox3 [50613]"},
      {"nothing committed", true, [] {}, HV_STATUS_READER_CANT_OPEN_FILE,
       "error retrieving status string (3070) [50613]"},
      {"records of another status", true,
       [] {
         StatusData::pushStatus(HV_STATUS_FAILURE);
         StatusData::pushFileSpec(HVFileSpec("/x"));
         StatusData::commit();
       },
       HV_STATUS_READER_CANT_OPEN_FILE, "error retrieving status string (1) [50613]"},
      {"fewer records than placeholders", true,
       [] { StatusData::pushStatus(7601); StatusData::commit(); }, 7601,
       "aux file error, ? - line ? [7601]"},
      {"no store", false, [] {}, HV_STATUS_READER_CANT_OPEN_FILE,
       "can't open file: %F [50613]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The store must exist before record runs, since pushes without one are ignored.
    if (c.withStore) {
      ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
    }
    c.record();
    EXPECT_STREQ(getStatusString(c.code), c.expected);
    if (c.withStore) {
      EXPECT_FALSE(StatusData::hasReadingList());
      ASSERT_EQ(StatusData::term(), HV_STATUS_SUCCESS);
    }
  }
}

TEST_F(StatusDataTest, StatusWithoutPlaceholderKeepsCommittedRecords) {
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
  StatusData::pushFileSpec(HVFileSpec("/x"));
  StatusData::commit();
  // This message has no placeholder, so asking for it leaves the records of the other status in
  // place. The call for their own status then reads and consumes them.
  EXPECT_STREQ(getStatusString(HV_STATUS_OX3_BAD_ARGUMENT), "ox3 bad argument [2009]");
  EXPECT_TRUE(StatusData::hasCommittedList());
  EXPECT_STREQ(getStatusString(HV_STATUS_READER_CANT_OPEN_FILE), "can't open file: /x [50613]");
  EXPECT_FALSE(StatusData::hasCommittedList());
}

TEST_F(StatusDataTest, LongPathIsCutButKeepsTheCode) {
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  // At 10001 characters the path alone exceeds the 4096 limit checked below. The cut has to fall
  // inside the path, with the bracketed code added after it.
  const std::string path = "/" + std::string(10000, 'p');
  StatusData::pushStatus(HV_STATUS_READER_CANT_OPEN_FILE);
  StatusData::pushFileSpec(HVFileSpec(path.c_str()));
  StatusData::commit();
  const std::string text = getStatusString(HV_STATUS_READER_CANT_OPEN_FILE);
  EXPECT_LT(text.size(), 4096u);
  EXPECT_TRUE(text.starts_with("can't open file: /ppp")) << text.substr(0, 40);
  EXPECT_TRUE(text.ends_with("ppp [50613]")) << text.substr(text.size() - 40);
}

TEST_F(StatusDataTest, DoubleIgnoresTheLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no comma-decimal locale available";
  ASSERT_EQ(StatusData::init(), HV_STATUS_SUCCESS);
  StatusData::pushStatus(HV_STATUS_TEST_DOUBLE);
  pushDouble(1.5);
  StatusData::commit();
  // A conversion that followed the active locale would print 1,500000 here.
  EXPECT_STREQ(getStatusString(HV_STATUS_TEST_DOUBLE), "status test double=1.500000 [912]");
}

}  // namespace
}  // namespace Halvern
