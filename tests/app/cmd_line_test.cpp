/*
 * Feeds whole argument vectors to HVCmdLine and compares the exit code and the exact text on both
 * output streams. The path is the same in most tests: Args owns the words, makeTool builds a
 * command line with a fixed option table, and capture() runs the body with an exit routine that
 * throws, so help texts and errors come back as an Outcome instead of ending the process. Tables
 * of cases cover parsing, number ranges and configuration errors. String values point into the
 * argument vector, so the Args object has to live as long as the command line is queried.
 */
#include "app/cmd_line.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <cstdint>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace Halvern {
namespace {

// The exit routine of the tests: unwinds back into the test instead of ending
// the process.
struct ExitCalled {
  int32_t code;
};
[[noreturn]] void throwingExit(int32_t code) { throw ExitCalled{code}; }

// Differs from 0 (help, version, credits) and 1 (errors), the two codes with which the cases
// expect the command line to exit.
constexpr int32_t kReturned = -1;  // parse (or the body) came back

struct Outcome {
  int32_t code = kReturned;
  std::string out;
  std::string err;
};

// Runs `body` with the exit routine intercepted and both standard streams
// captured.
Outcome capture(const std::function<void()>& body) {
  // The routine is shared by all command lines, so the earlier one is kept and put back at the
  // end.
  const HVCmdLine::ExitRoutine previous = HVCmdLine::setExitRoutine(&throwingExit);
  Outcome outcome;
  // The test library allows one capture per stream at a time, so capture() must not be called from
  // inside a body.
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  try {
    body();
  } catch (const ExitCalled& e) {
    // On this path the body was unwound: its locals, often the command line itself, are already
    // destroyed, and only what it stored outside can still be looked at.
    outcome.code = e.code;
  }
  outcome.out = testing::internal::GetCapturedStdout();
  outcome.err = testing::internal::GetCapturedStderr();
  HVCmdLine::setExitRoutine(previous);
  return outcome;
}

// An argument vector that owns its words; word 0 is the program.
class Args {
 public:
  // The words are completed before a pointer is taken, because growing the vector could move the
  // strings. The pointers refer to this object's own words, so a copy of it would still point into
  // the source.
  explicit Args(const std::vector<std::string>& words) : words_{"tool"} {
    words_.insert(words_.end(), words.begin(), words.end());
    for (std::string& w : words_) pointers_.push_back(w.data());
    // Ends the vector as main's argv does; argc() does not count it.
    pointers_.push_back(nullptr);
  }
  int32_t argc() const { return static_cast<int32_t>(words_.size()); }
  char** argv() { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// A table like the optimize tool's, with every kind and count.
void addToolOptions(HVCmdLine& line) {
  // Registration order matters: both usage texts list the options in this order, and with nothing
  // given -inputFile is the one reported missing. The table holds 11 options, and the tests for a
  // full table count on that number.
  line.addFlagOption("ps", "processStats", "show performance data");
  // Must follow the registration, as hiding an unknown name is a configuration error. The option
  // is still parsed but left out of both usage texts.
  line.hideOption("ps");
  line.addFlagOption("quiet", nullptr, "don't show informational messages");
  // The last argument makes the option required. Messages name an option by its alias when it has
  // one, so a missing -i is reported as -inputFile.
  line.addStringOption("i", "inputFile", "name of input file", true);
  line.addStringOption("o", "outputFile", "name of output file", true);
  line.addUintOption("fs", "fileSize", "set target file size", false);
  line.addFloatOption("cr", "compressionRatio", "set target compression ratio", false);
  // The last argument is the number of words the option takes; fewer words are a usage error.
  line.addSintArrayOption("crop", "cropCoords", "crop to ULx ULy LRx LRy", false, 4);
  line.addUintArrayOption("r", "roiSupport", "roi support (ulx uly width height)", false, 4);
  // Count 0 means all the remaining words, so such an option has to come last on a command line.
  line.addUintArrayOption("levels", nullptr, "level list", false, 0);
  // Registered as a ready-made object, which covers the general way in; the unique_ptr hands
  // ownership to the command line.
  line.addOption(std::make_unique<OptionFloatArray>(&line, "pair", nullptr, "two floats", false, 2));
  line.addOption(std::make_unique<OptionString>(&line, "rest", nullptr, "all the rest", false, 0));
}

// Gives a fresh table each time, since presence and values stay with the options after a parse.
// The four standard options added by the constructor bring the total to 15.
std::unique_ptr<HVCmdLine> makeTool() {
  auto line = std::make_unique<HVCmdLine>("tool", "test tool", "The test tool tests.", true);
  addToolOptions(*line);
  line->setVersion(6, 0, 1, false);
  line->setCredits("credits line");
  return line;
}

// Parses `words` with the tool's table; the command line stays for queries.
Outcome parseTool(const std::vector<std::string>& words, std::unique_ptr<HVCmdLine>& line,
                  std::unique_ptr<Args>& args) {
  // Stored with the caller and not inside the body, so that the words outlive the parse and string
  // values can still be read.
  args = std::make_unique<Args>(words);
  return capture([&] {
    // Assigned before parse runs, so the caller holds the command line even when parsing ends
    // through the exit routine.
    line = makeTool();
    line->parse(args->argc(), args->argv());
  });
}

// Required options stand without brackets. A fixed count above one numbers its placeholders
// (FLOAT0 FLOAT1), a count of 0 prints the kind followed by "s...", and a single value prints the
// bare kind. A blank follows each entry, the last one included, and -ps is absent because it is
// hidden.
const char kShortUsage[] =
    "tool: test tool\n"
    "6.0.1.1166.HEAD\n"
    "[-h] [-help] [-v] [-credits] [-quiet] -i STRING -o STRING [-fs UNSIGNED-INT] "
    "[-cr FLOAT] [-crop SIGNED-INT0 SIGNED-INT1 SIGNED-INT2 SIGNED-INT3] "
    "[-r UNSIGNED-INT0 UNSIGNED-INT1 UNSIGNED-INT2 UNSIGNED-INT3] [-levels UNSIGNED-INTs...] "
    "[-pair FLOAT0 FLOAT1] [-rest STRINGs...] \n";

// Unlike the short text, this one shows aliases and marks required options on a line of their own.
const char kLongUsage[] =
    "tool\n"
    "The test tool tests.\n"
    "6.0.1.1166.HEAD\n"
    "\n  -h or -?\n  show short usage message\n"
    "\n  -help\n  show detailed usage message\n"
    "\n  -v or -version\n  show version information\n"
    "\n  -credits\n  show credits and copyrights\n"
    "\n  -quiet\n  don't show informational messages\n"
    "\n  -i or -inputFile STRING\n  [required]\n  name of input file\n"
    "\n  -o or -outputFile STRING\n  [required]\n  name of output file\n"
    "\n  -fs or -fileSize UNSIGNED-INT\n  set target file size\n"
    "\n  -cr or -compressionRatio FLOAT\n  set target compression ratio\n"
    "\n  -crop or -cropCoords SIGNED-INT0 SIGNED-INT1 SIGNED-INT2 SIGNED-INT3\n"
    "  crop to ULx ULy LRx LRy\n"
    "\n  -r or -roiSupport UNSIGNED-INT0 UNSIGNED-INT1 UNSIGNED-INT2 UNSIGNED-INT3\n"
    "  roi support (ulx uly width height)\n"
    "\n  -levels UNSIGNED-INTs...\n  level list\n"
    "\n  -pair FLOAT0 FLOAT1\n  two floats\n"
    "\n  -rest STRINGs...\n  all the rest\n"
    "\n";

// The complete standard error text of a refused command line, for the program name "tool" that
// makeTool sets.
std::string usageError(const std::string& message) {
  return "tool usage error: " + message + "\nUse -h or -help for list of options.\n\n";
}

// `words` leaves out the program name, which Args puts in front.
struct ParseCase {
  std::vector<std::string> words;
  int32_t code;
  std::string out;
  std::string err;
};

// Number errors come in two kinds: a word that is not a decimal number is "invalid", a well-formed
// one beyond the limits is "out of range". For an unsigned option the limits are -2147483648 and
// 4294967295, so 4294967296 and -2147483649 are the first values refused on either side. An option
// takes its words whatever they look like: in {"-i", "-o"} the second word is the value of -i, and
// -outputFile is then reported missing.
const std::vector<ParseCase>& parseCases() {
  static const std::vector<ParseCase> cases = {
      {{"-i", "a", "-o", "b"}, kReturned, "", ""},
      {{"-h"}, 0, kShortUsage, ""},
      {{"-?"}, 0, kShortUsage, ""},
      {{"-help"}, 0, kLongUsage, ""},
      {{"-v"}, 0, "tool: test tool\n6.0.1.1166.HEAD\n", ""},
      {{"-version", "-i", "a"}, 0, "tool: test tool\n6.0.1.1166.HEAD\n", ""},
      {{"-credits"}, 0, "tool: test tool\n\ncredits line\n", ""},
      // The standard options win over unknown switches and missing options,
      // in the order h, help, version, credits.
      {{"-foo", "-h"}, 0, kShortUsage, ""},
      {{"-credits", "-help", "-h"}, 0, kShortUsage, ""},
      {{"-credits", "-v"}, 0, "tool: test tool\n6.0.1.1166.HEAD\n", ""},
      {{"-i", "a", "-h"}, 0, kShortUsage, ""},
      // ...but not over an extra argument or a count error, which stop the walk.
      {{"x", "-h"}, 1, "", usageError("extra arguments found (x ...)")},
      {{"-h", "-crop", "1"}, 1, "", usageError("not enough arguments for option -cropCoords")},
      {{"-foo"}, 1, "", usageError("unrecognized switch -foo")},
      {{"-foo", "-bar", "-i", "a", "-o", "b"}, 1, "", usageError("unrecognized switch -foo")},
      {{"-"}, 1, "", usageError("unrecognized switch -")},
      {{"-foo", "bar"}, 1, "", usageError("extra arguments found (bar ...)")},
      {{"-i", "a", "b"}, 1, "", usageError("extra arguments found (b ...)")},
      {{"-i", "a"}, 1, "", usageError("required switch -outputFile not present")},
      {{}, 1, "", usageError("required switch -inputFile not present")},
      {{"-foo", "-i", "a"}, 1, "", usageError("unrecognized switch -foo")},
      // Switch names are case-sensitive.
      {{"-I", "-o", "b"}, 1, "", usageError("unrecognized switch -I")},
      // Values are taken whatever they look like.
      {{"-i", "-o"}, 1, "", usageError("required switch -outputFile not present")},
      {{"-i", "a", "-o", "b", "-crop", "1", "2", "3"}, 1, "",
       usageError("not enough arguments for option -cropCoords")},
      {{"-i", "a", "-o", "b", "-fs"}, 1, "", usageError("not enough arguments for option -fileSize")},
      {{"-i", "a", "-o", "b", "-pair", "1"}, 1, "", usageError("not enough arguments for option -pair")},
      // Numbers are read strictly.
      {{"-fs", "abc"}, 1, "", usageError("invalid number 'abc' for option -fileSize")},
      {{"-fs", "12abc"}, 1, "", usageError("invalid number '12abc' for option -fileSize")},
      {{"-fs", ""}, 1, "", usageError("invalid number '' for option -fileSize")},
      {{"-fs", " 5"}, 1, "", usageError("invalid number ' 5' for option -fileSize")},
      {{"-fs", "5 "}, 1, "", usageError("invalid number '5 ' for option -fileSize")},
      {{"-fs", "0x10"}, 1, "", usageError("invalid number '0x10' for option -fileSize")},
      {{"-fs", "1.5"}, 1, "", usageError("invalid number '1.5' for option -fileSize")},
      {{"-fs", "-"}, 1, "", usageError("invalid number '-' for option -fileSize")},
      {{"-fs", "+-1"}, 1, "", usageError("invalid number '+-1' for option -fileSize")},
      {{"-fs", "4294967296"}, 1, "", usageError("number '4294967296' out of range for option -fileSize")},
      {{"-fs", "99999999999999999999999"}, 1, "",
       usageError("number '99999999999999999999999' out of range for option -fileSize")},
      {{"-fs", "-2147483649"}, 1, "", usageError("number '-2147483649' out of range for option -fileSize")},
      {{"-crop", "1", "2", "3", "2147483648"}, 1, "",
       usageError("number '2147483648' out of range for option -cropCoords")},
      {{"-crop", "-2147483649", "2", "3", "4"}, 1, "",
       usageError("number '-2147483649' out of range for option -cropCoords")},
      {{"-crop", "1", "x", "3", "4"}, 1, "", usageError("invalid number 'x' for option -cropCoords")},
      {{"-levels", "1", "2", "three"}, 1, "", usageError("invalid number 'three' for option -levels")},
      {{"-cr", "1e999"}, 1, "", usageError("number '1e999' out of range for option -compressionRatio")},
      {{"-cr", "-1e400"}, 1, "", usageError("number '-1e400' out of range for option -compressionRatio")},
      {{"-cr", "inf"}, 1, "", usageError("invalid number 'inf' for option -compressionRatio")},
      {{"-cr", "nan"}, 1, "", usageError("invalid number 'nan' for option -compressionRatio")},
      {{"-cr", "0x1p3"}, 1, "", usageError("invalid number '0x1p3' for option -compressionRatio")},
      {{"-cr", "1.5x"}, 1, "", usageError("invalid number '1.5x' for option -compressionRatio")},
      {{"-cr", "1,5"}, 1, "", usageError("invalid number '1,5' for option -compressionRatio")},
      {{"-cr", "1e"}, 1, "", usageError("invalid number '1e' for option -compressionRatio")},
      {{"-cr", "."}, 1, "", usageError("invalid number '.' for option -compressionRatio")},
      {{"-cr", ""}, 1, "", usageError("invalid number '' for option -compressionRatio")},
      {{"-pair", "1", "two"}, 1, "", usageError("invalid number 'two' for option -pair")},
  };
  return cases;
}

TEST(CmdLine, ArgumentVectorsGiveExitCodesAndTexts) {
  for (const ParseCase& c : parseCases()) {
    SCOPED_TRACE(testing::PrintToString(c.words));
    // Declared anew for each row so that nothing parsed for one row is still set in the next.
    std::unique_ptr<HVCmdLine> line;
    std::unique_ptr<Args> args;
    const Outcome o = parseTool(c.words, line, args);
    EXPECT_EQ(c.code, o.code);
    EXPECT_EQ(c.out, o.out);
    EXPECT_EQ(c.err, o.err);
  }
}

// Every cut of a full command line, and every word replaced by a hostile
// one, ends in a parse, a usage text or a usage error: never anything else.
TEST(CmdLine, CutAndCorruptedCommandLinesEndCleanly) {
  // -levels has count 0 and takes the words behind it, switches too, so in the full line -quiet is
  // read as one of its numbers and the line ends in a usage error. The prefix without -quiet
  // parses.
  const std::vector<std::string> full = {"-i", "in", "-o", "out", "-fs", "100", "-cr", "2.5",
                                         "-crop", "1", "2", "3", "4", "-pair", "1", "2",
                                         "-levels", "0", "1", "-quiet"};
  // Accepts three endings and checks what must hold for each: a parse has both required values and
  // no error text, exit 0 prints only to standard output, and exit 1 prints only a usage error.
  auto check = [](const std::vector<std::string>& words) {
    SCOPED_TRACE(testing::PrintToString(words));
    std::unique_ptr<HVCmdLine> line;
    std::unique_ptr<Args> args;
    const Outcome o = parseTool(words, line, args);
    if (o.code == kReturned) {
      EXPECT_EQ("", o.err);
      // Both options are required, so a parse that came back must have seen them.
      EXPECT_NE(nullptr, line->getString("i"));
      EXPECT_NE(nullptr, line->getString("o"));
      return;
    }
    if (o.code == 0) {
      EXPECT_FALSE(o.out.empty());
      EXPECT_EQ("", o.err);
      return;
    }
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(0u, o.err.rfind("tool usage error: ", 0)) << o.err;
  };
  // Runs from no words up to the full line. Four words (-i in -o out) are the first prefix that
  // parses; a fifth adds -fs without its value and fails again.
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    check(std::vector<std::string>(full.begin(), full.begin() + static_cast<ptrdiff_t>(cut)));
  }
  // Each word is put in every position, so it replaces switches as well as values: "-h" in place
  // of a switch asks for help, while in place of the input name it is simply a file name.
  const char* const hostile[] = {"", "-", "x", "-h", "-zz", "-1", "99999999999", "1e999", "-i"};
  for (size_t at = 0; at < full.size(); ++at) {
    for (const char* word : hostile) {
      std::vector<std::string> words = full;
      words[at] = word;
      check(words);
    }
  }
}

TEST(CmdLine, AnswersParsedValues) {
  std::unique_ptr<HVCmdLine> line;
  std::unique_ptr<Args> args;
  const Outcome o = parseTool({"-inputFile", "in.ox3", "-o", "first", "-fs", "-5", "-cr", "2.5",
                               "-crop", "-1", "+2", "-2147483648", "2147483647", "-ps", "-o",
                               "last", "-pair", "-.5", "1e3", "-rest", "a", "-b", "-h"},
                              line, args);
  // An assertion, because the queries below need a command line that was parsed to the end.
  ASSERT_EQ(kReturned, o.code) << o.err;
  EXPECT_EQ("", o.out);
  EXPECT_EQ("", o.err);

  EXPECT_STREQ("in.ox3", line->getString("i"));
  // Compares addresses, not text: argv[0] is the program, argv[1] the switch and argv[2] its
  // value. The caller's argument vector therefore has to outlive the command line's answers.
  EXPECT_EQ(args->argv()[2], line->getString("inputFile"));  // not copied
  EXPECT_STREQ("last", line->getString("outputFile"));        // the last occurrence wins
  // The value wraps modulo 2^32: 4294967296 - 5 = 4294967291.
  EXPECT_EQ(4294967291u, line->getUint("fs"));               // the documented wrap of -5
  EXPECT_DOUBLE_EQ(2.5, line->getFloat("compressionRatio"));

  uint32_t count = 0;
  // The array queries return the values and write their number into `count`, overwriting what an
  // earlier query left there.
  const int32_t* crop = line->getSintArray("cropCoords", count);
  ASSERT_EQ(4u, count);
  ASSERT_NE(nullptr, crop);
  EXPECT_EQ(-1, crop[0]);
  EXPECT_EQ(2, crop[1]);
  // Both ends of the 32-bit signed range are accepted; the refused neighbours are among the parse
  // cases.
  EXPECT_EQ(INT32_MIN, crop[2]);
  EXPECT_EQ(INT32_MAX, crop[3]);

  // A hidden option is parsed and answered under its name and alias.
  EXPECT_TRUE(line->getFlag("ps"));
  EXPECT_TRUE(line->isPresent("processStats"));
  EXPECT_FALSE(line->getFlag("quiet"));
  EXPECT_FALSE(line->isPresent("quiet"));

  const double* pair = line->getFloatArray("pair", count);
  ASSERT_EQ(2u, count);
  // A number may start with its decimal point, also behind a sign.
  EXPECT_DOUBLE_EQ(-0.5, pair[0]);
  EXPECT_DOUBLE_EQ(1000.0, pair[1]);

  // Count 0 takes every remaining word, switches included.
  const char* const* rest = line->getStringArray("rest", count);
  ASSERT_EQ(3u, count);
  EXPECT_STREQ("a", rest[0]);
  EXPECT_STREQ("-b", rest[1]);
  EXPECT_STREQ("-h", rest[2]);
  // The word -h was taken as a value of -rest, so it did not count as the help switch and no usage
  // text was printed.
  EXPECT_FALSE(line->isPresent("h"));

  // Options not given.
  EXPECT_EQ(nullptr, line->getUintArray("roiSupport", count));
  // `count` still held 3 from the query before, so this shows that an option not given resets it.
  EXPECT_EQ(0u, count);
  EXPECT_FALSE(line->isPresent("r"));
  EXPECT_EQ(nullptr, line->getUintArray("levels", count));
  // findOption answers null for an unknown name, whereas the value queries and isPresent treat one
  // as a configuration error.
  EXPECT_EQ(nullptr, line->findOption("nope"));
  // Name and alias lead to the same object, not to two that hold equal values.
  EXPECT_EQ(line->findOption("cr"), line->findOption("compressionRatio"));
}

// The accepted side of each limit; the values just beyond are refused in the parse cases.
TEST(CmdLine, ReadsNumbersAtTheEdgesOfTheirRanges) {
  struct NumberCase {
    const char* word;
    uint32_t fileSize;
  };
  // Negative words wrap: -1 becomes 4294967295 and -2147483648, the lowest one accepted, becomes
  // 2147483648. Leading zeros neither select octal (007 is 7) nor count towards the range, however
  // many there are.
  const NumberCase uints[] = {
      {"0", 0},           {"007", 7},          {"+7", 7},           {"4294967295", 4294967295u},
      {"-1", 4294967295u}, {"-2147483648", 2147483648u}, {"00000000000000000000000042", 42},
  };
  for (const NumberCase& c : uints) {
    SCOPED_TRACE(c.word);
    std::unique_ptr<HVCmdLine> line;
    std::unique_ptr<Args> args;
    const Outcome o = parseTool({"-i", "a", "-o", "b", "-fs", c.word}, line, args);
    ASSERT_EQ(kReturned, o.code) << o.err;
    EXPECT_EQ(c.fileSize, line->getUint("fs"));
  }
  struct FloatCase {
    const char* word;
    double value;
  };
  // Digits may be missing on one side of the point but not on both. The last row is the largest
  // finite double, so the range check must not refuse it.
  const FloatCase floats[] = {
      {"0", 0.0},   {"-2.5", -2.5}, {"+2.5", 2.5}, {".5", 0.5},     {"5.", 5.0},
      {"1e3", 1e3}, {"1E-3", 1e-3}, {"-0", -0.0},  {"1.7976931348623157e308", 1.7976931348623157e308},
  };
  for (const FloatCase& c : floats) {
    SCOPED_TRACE(c.word);
    std::unique_ptr<HVCmdLine> line;
    std::unique_ptr<Args> args;
    const Outcome o = parseTool({"-i", "a", "-o", "b", "-cr", c.word}, line, args);
    ASSERT_EQ(kReturned, o.code) << o.err;
    // This comparison treats 0.0 and -0.0 as equal, so the row "-0" checks that the word is
    // accepted, not the sign of the result.
    EXPECT_DOUBLE_EQ(c.value, line->getFloat("cr"));
  }
}

TEST(CmdLine, CountZeroOptionAtTheEndHasNoValues) {
  std::unique_ptr<HVCmdLine> line;
  std::unique_ptr<Args> args;
  const Outcome o = parseTool({"-i", "a", "-o", "b", "-levels"}, line, args);
  ASSERT_EQ(kReturned, o.code) << o.err;
  // A start value that no correct answer gives, so a query that leaves `count` untouched is
  // noticed.
  uint32_t count = 99;
  line->getUintArray("levels", count);
  EXPECT_EQ(0u, count);
  // Presence is separate from values: the switch was given although no words followed it.
  EXPECT_TRUE(line->isPresent("levels"));
}

// A locale whose decimal point is a comma: an installed one, else one built
// into a temp directory (found through LOCPATH). Answers false when neither
// can be had.
class CommaLocale {
 public:
  // Calling setlocale with a null name only asks for the current one. The answer is copied into a
  // string because later setlocale calls may overwrite it.
  CommaLocale() : previous_(std::setlocale(LC_NUMERIC, nullptr)) {}
  ~CommaLocale() {
    // The locale is switched back before the files it may have been loaded from are deleted.
    std::setlocale(LC_NUMERIC, previous_.c_str());
    // Empty when select() found an installed locale or got no directory; then there is nothing to
    // remove.
    if (dir_.empty()) return;
    unsetenv("LOCPATH");
    // The overload with an error code reports failures through it instead of throwing, which
    // matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  // Tries installed locales first because that needs no files. Only the numeric category is
  // changed, so message texts and sorting stay as they were.
  bool select() {
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "de_DE"}) {
      if (std::setlocale(LC_NUMERIC, name) != nullptr) return true;
    }
    std::string pattern = testing::TempDir() + "hv_locale_XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) return false;
    // Noted before localedef runs, so the destructor removes the directory even when building the
    // locale fails.
    dir_ = pattern;
    const std::string command =
        "localedef -i de_DE -f UTF-8 '" + dir_ + "/de_DE.UTF-8' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) return false;
    // Tells the C library where to look; it must be set before the setlocale call that asks for
    // the new locale.
    setenv("LOCPATH", dir_.c_str(), 1);
    return std::setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
  }

 private:
  std::string previous_;
  std::string dir_;
};

// The decimal point of the user's locale does not change how numbers read.
TEST(CmdLine, NumbersIgnoreTheLocale) {
  // Declared first and so destroyed last: the old locale comes back only after the command line is
  // gone.
  CommaLocale locale;
  if (!locale.select()) GTEST_SKIP() << "no locale with a decimal comma available";
  // Makes sure that the comma is really in force; with a point the checks below would prove
  // nothing.
  ASSERT_STREQ(",", std::localeconv()->decimal_point);
  std::unique_ptr<HVCmdLine> line;
  std::unique_ptr<Args> args;
  Outcome o = parseTool({"-i", "a", "-o", "b", "-cr", "0.25"}, line, args);
  // Not an assertion, so the second half still runs if this fails; the value is then read only
  // after a successful parse.
  EXPECT_EQ(kReturned, o.code) << o.err;
  if (o.code == kReturned) {
    EXPECT_DOUBLE_EQ(0.25, line->getFloat("cr"));
  }
  // The counterpart: the comma is refused even where the locale uses it as the decimal point.
  o = parseTool({"-i", "a", "-o", "b", "-cr", "0,25"}, line, args);
  EXPECT_EQ(1, o.code);
  EXPECT_EQ(usageError("invalid number '0,25' for option -compressionRatio"), o.err);
}

// Configuration errors are mistakes in how a program sets up or queries its table. They have their
// own wording and no usage hint.
std::string configError(const std::string& app, const std::string& message) {
  return app + " HVCmdLine configuration error: " + message + "\n";
}

// `body` is run on a fresh command line and has to reach the exit routine; a body that returns
// fails the check for code 1.
struct ConfigCase {
  const char* what;
  std::function<void(HVCmdLine&)> body;  // runs after the tool table is registered
  std::string err;
};

TEST(CmdLine, ConfigurationErrorsEndWithCodeOne) {
  // Static so that the names outlive the command line, which is destroyed only after the body has
  // been left. That holds whether it keeps the pointers or not.
  static std::vector<std::string> manyNames;
  // Names and aliases share one set: a new name may not repeat an existing alias, nor the other
  // way round. The wrong-type message names the option by its alias if it has one (inputFile for
  // "i"), while the more-than-one message uses the name (r, not roiSupport).
  const ConfigCase cases[] = {
      {"name twice", [](HVCmdLine& l) { l.addFlagOption("quiet", nullptr, "again"); },
       configError("tool", "switch name -quiet is not unique")},
      {"name is an alias", [](HVCmdLine& l) { l.addFlagOption("version", nullptr, "v"); },
       configError("tool", "switch name -version is not unique")},
      {"alias is a name", [](HVCmdLine& l) { l.addUintOption("x", "help", "h", false); },
       configError("tool", "switch name -help is not unique")},
      {"alias is an alias", [](HVCmdLine& l) { l.addUintOption("x", "?", "h", false); },
       configError("tool", "switch name -? is not unique")},
      {"null name", [](HVCmdLine& l) { l.addFlagOption(nullptr, "x", "d"); },
       configError("tool", "no option name set (Option ctor)")},
      {"null description", [](HVCmdLine& l) { l.addStringOption("x", nullptr, nullptr, false); },
       configError("tool", "no description set (Option ctor)")},
      {"hide unknown", [](HVCmdLine& l) { l.hideOption("nope"); },
       configError("tool", "option nope invalid")},
      {"query unknown", [](HVCmdLine& l) { l.isPresent("nope"); },
       configError("tool", "switch name -nope invalid")},
      {"wrong kind", [](HVCmdLine& l) { l.getUint("i"); },
       configError("tool", "wrong type used for getting value of option inputFile")},
      {"wrong kind, no alias", [](HVCmdLine& l) { l.getString("quiet"); },
       configError("tool", "wrong type used for getting value of option quiet")},
      {"flag of a number", [](HVCmdLine& l) { l.getFlag("fileSize"); },
       configError("tool", "wrong type used for getting value of option fileSize")},
      {"single of four",
       [](HVCmdLine& l) {
         // Lives through the parse and the query, because the command line refers to these words.
         Args args({"-i", "a", "-o", "b", "-r", "1", "2", "3", "4"});
         l.parse(args.argc(), args.argv());
         // The kind is right, but -r was given four values, and the single-value query refuses to
         // pick one of them.
         l.getUint("r");
       },
       configError("tool", "got more than one arg from UNSIGNED-INT option r")},
      {"single float of two",
       [](HVCmdLine& l) {
         Args args({"-i", "a", "-o", "b", "-pair", "1", "2"});
         l.parse(args.argc(), args.argv());
         l.getFloat("pair");
       },
       configError("tool", "got more than one arg from FLOAT option pair")},
      {"single string of many",
       [](HVCmdLine& l) {
         Args args({"-i", "a", "-o", "b", "-rest", "x", "y"});
         l.parse(args.argc(), args.argv());
         l.getString("rest");
       },
       configError("tool", "got more than one arg from STRING option rest")},
      {"too many options",
       [](HVCmdLine& l) {
         // The tool table and the standard options hold 15 options: 185 more
         // fill the table.
         manyNames.clear();
         // The limit is 200 and 15 are taken, so opt0 to opt184 fit and opt185, the 186th, must be
         // refused. All names are stored before the first c_str() is taken, so growth of the
         // vector cannot move them.
         for (int i = 0; i < 186; ++i) manyNames.push_back("opt" + std::to_string(i));
         for (const std::string& n : manyNames) l.addFlagOption(n.c_str(), nullptr, "d");
       },
       configError("tool", "too many options")},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.what);
    // The command line is local to the body, so the exception destroys it before the outcome is
    // checked.
    const Outcome o = capture([&] {
      std::unique_ptr<HVCmdLine> line = makeTool();
      c.body(*line);
    });
    EXPECT_EQ(1, o.code);
    EXPECT_EQ("", o.out);
    EXPECT_EQ(c.err, o.err);
  }
}

TEST(CmdLine, TwoHundredOptionsFit) {
  std::vector<std::string> names;
  // Just fills the table: 15 + 185 = 200. One option more is the "too many options" case.
  for (int i = 0; i < 185; ++i) names.push_back("opt" + std::to_string(i));
  const Outcome o = capture([&] {
    std::unique_ptr<HVCmdLine> line = makeTool();
    for (const std::string& n : names) line->addFlagOption(n.c_str(), nullptr, "d");
    // Looks up the last one added, to show that it was stored and not silently dropped.
    EXPECT_NE(nullptr, line->findOption("opt184"));
  });
  EXPECT_EQ(kReturned, o.code) << o.err;
}

TEST(CmdLine, ConstructorRefusesMissingTexts) {
  struct CtorCase {
    const char* name;
    const char* shortDescription;
    const char* longDescription;
    std::string err;
  };
  // Each row leaves out one text. Without a name the message has no program in front and begins
  // with the blank that would follow it.
  const CtorCase cases[] = {
      {nullptr, "s", "l", configError("", "app name not set (HVCmdLine ctor)")},
      {"app", nullptr, "l", configError("app", "app short desc not set (HVCmdLine ctor)")},
      {"app", "s", nullptr, configError("app", "app long desc not set (HVCmdLine ctor)")},
  };
  for (const CtorCase& c : cases) {
    SCOPED_TRACE(c.err);
    // The error is raised inside the constructor, so no object comes into being and there is
    // nothing to query afterwards.
    const Outcome o =
        capture([&] { HVCmdLine line(c.name, c.shortDescription, c.longDescription, true); });
    EXPECT_EQ(1, o.code);
    EXPECT_EQ(c.err, o.err);
  }
}

TEST(CmdLine, WithoutStandardOptionsHelpIsUnknown) {
  Args args({"-h"});
  const Outcome o = capture([&] {
    // The last argument leaves out the standard options, so -h is refused like any unknown switch.
    // The usage hint is fixed text and still mentions it.
    HVCmdLine line("bare", "s", "l", false);
    EXPECT_EQ(nullptr, line.findOption("h"));
    line.parse(args.argc(), args.argv());
  });
  EXPECT_EQ(1, o.code);
  EXPECT_EQ("bare usage error: unrecognized switch -h\nUse -h or -help for list of options.\n\n",
            o.err);
}

TEST(CmdLine, DefaultTextsAndUsageOfABareTable) {
  Args args({"-h"});
  const Outcome o = capture([&] {
    HVCmdLine line("bare", "short", "long", true);
    EXPECT_STREQ("(no version info)", line.version());
    EXPECT_STREQ("(no credits info)", line.credits());
    // A null text must not replace the default, since credits() is expected to give a printable
    // string.
    line.setCredits(nullptr);
    EXPECT_STREQ("(no credits info)", line.credits());
    line.parse(args.argc(), args.argv());
  });
  EXPECT_EQ(0, o.code);
  // With no options of its own the table lists just the four standard ones, and the blank behind
  // the last entry is part of the text.
  EXPECT_EQ("bare: short\n(no version info)\n[-h] [-help] [-v] [-credits] \n", o.out);
}

TEST(CmdLine, VersionTexts) {
  HVCmdLine line("tool", "s", "l", true);
  // The last argument chooses the form: false gives the bare number, true adds the word Version
  // and a second line about the build. The trailing "1166.HEAD" is in both and does not come from
  // the arguments.
  line.setVersion(6, 0, 1, false);
  EXPECT_STREQ("6.0.1.1166.HEAD", line.version());
  line.setVersion(7, 12, 345, true);
  // The date, time, compiler and build kind differ between builds, so only their shape is checked.
  // The day may start with a blank, as in the compiler's __DATE__, where the 5th is written " 5".
  const std::regex longForm(
      "Version 7\\.12\\.345\\.1166\\.HEAD\nBuilt [A-Z][a-z]{2} [ 0-9]\\d \\d{4} "
      "\\d{2}:\\d{2}:\\d{2} \\(linux, (gcc|clang|cc), (release|debug)\\)");
  // regex_match has to cover the whole text, so extra characters before or after it would fail
  // too.
  EXPECT_TRUE(std::regex_match(std::string(line.version()), longForm)) << line.version();
}

}  // namespace
}  // namespace Halvern
