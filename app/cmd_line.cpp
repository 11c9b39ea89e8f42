/*
 * Turns argv into typed option values that the program then reads by name. Options are registered
 * first, each as an object in one list; parse walks the words, looks each switch up in that list
 * and lets the option found consume its own values by moving the shared index. The getters then
 * check that the option exists and has the asked kind. Mistakes of the program end in configError
 * and mistakes of the user in usageError; both print to standard error and leave through exitWith
 * with code 1, so the code after such a call does not handle failure.
 */
#include "app/cmd_line.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <system_error>

namespace Halvern {
namespace {

// The build words that the long version text reports.
constexpr uint32_t kBuildNumber = 1166;
constexpr const char* kBranch = "HEAD";
constexpr const char* kPlatform = "linux";
#if defined(__clang__)
// clang defines __GNUC__ as well, so it has to be tested first; in the other order it would be
// reported as gcc.
constexpr const char* kCompiler = "clang";
#elif defined(__GNUC__)
constexpr const char* kCompiler = "gcc";
#else
constexpr const char* kCompiler = "cc";
#endif
#ifdef NDEBUG
constexpr const char* kBuildType = "release";
#else
constexpr const char* kBuildType = "debug";
#endif
constexpr size_t kVersionBufferSize = 256;

HVCmdLine::ExitRoutine gExitRoutine = nullptr;  // null: std::exit

// Malformed and out of range are kept apart because the convert methods report them with different
// texts. The parsers set their output to 0 before they look at the word, so a failed parse leaves
// no stale value there.
enum NumberParse {
  kNumberOk,
  kNumberMalformed,
  kNumberOutOfRange,
};

// A whole word of decimal digits with an optional sign: the magnitude (capped
// just above what any 32-bit value needs) and whether it was negative.
NumberParse parseDecimal(const char* word, bool& negative, uint64_t& magnitude) {
  negative = false;
  magnitude = 0;
  const char* p = word;
  if (*p == '+' || *p == '-') {
    negative = *p == '-';
    ++p;
  }
  // Catches the empty word and a lone sign, which the digit loop would otherwise accept as 0.
  if (*p == '\0') return kNumberMalformed;
  // The cap, 8589934592, lies above every magnitude the callers accept, so passing it already
  // means out of range. Adding digits stops there, which keeps the 64-bit product from overflowing
  // however long the word is.
  constexpr uint64_t kCap = uint64_t{1} << 33;
  bool tooLarge = false;
  for (; *p != '\0'; ++p) {
    // The scan goes on after the cap is passed, so "99999999999x" is malformed and not out of
    // range.
    if (*p < '0' || *p > '9') return kNumberMalformed;
    if (!tooLarge) {
      magnitude = magnitude * 10 + static_cast<uint64_t>(*p - '0');
      if (magnitude > kCap) tooLarge = true;
    }
  }
  return tooLarge ? kNumberOutOfRange : kNumberOk;
}

// 0 to 2^32 - 1, or a negative value down to -2^31 as its two's-complement
// pattern.
NumberParse parseUint32Word(const char* word, uint32_t& value) {
  value = 0;
  bool negative = false;
  uint64_t magnitude = 0;
  const NumberParse r = parseDecimal(word, negative, magnitude);
  if (r != kNumberOk) return r;
  if (!negative) {
    if (magnitude > std::numeric_limits<uint32_t>::max()) return kNumberOutOfRange;
    value = static_cast<uint32_t>(magnitude);
    return kNumberOk;
  }
  if (magnitude > uint64_t{1} << 31) return kNumberOutOfRange;
  // Unsigned subtraction wraps by definition: for "-5", 0 - 5 is 2^64 - 5, whose low 32 bits are
  // 4294967291.
  value = static_cast<uint32_t>(uint64_t{0} - magnitude);
  return kNumberOk;
}

NumberParse parseInt32Word(const char* word, int32_t& value) {
  value = 0;
  bool negative = false;
  uint64_t magnitude = 0;
  const NumberParse r = parseDecimal(word, negative, magnitude);
  if (r != kNumberOk) return r;
  // The negative side reaches one further than the positive: "-2147483648" passes and "2147483648"
  // does not.
  const uint64_t limit = negative ? uint64_t{1} << 31 : (uint64_t{1} << 31) - 1;
  if (magnitude > limit) return kNumberOutOfRange;
  const int64_t v = negative ? -static_cast<int64_t>(magnitude) : static_cast<int64_t>(magnitude);
  value = static_cast<int32_t>(v);
  return kNumberOk;
}

// A whole word in the "C" form of a decimal floating-point number, finite.
NumberParse parseDoubleWord(const char* word, double& value) {
  value = 0.0;
  // A single leading plus is skipped below, as in "+1.5". For "+-5" it is kept, so that from_chars
  // refuses the word; without the plus it would read -5.
  const char* first = word;
  const char* last = word + std::strlen(word);
  // from_chars takes a leading '-' but not a '+'.
  if (*first == '+' && first[1] != '-' && first[1] != '+') ++first;
  if (first == last) return kNumberMalformed;
  // Only digits, a point, signs and exponents: no "inf", "nan" or hex forms.
  for (const char* p = first; p != last; ++p) {
    const char c = *p;
    if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) {
      return kNumberMalformed;
    }
  }
  double v = 0.0;
  const std::from_chars_result r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) return kNumberOutOfRange;
  // from_chars stops at the first character that does not fit, so r.ptr has to be compared with
  // the end: "1.5.2" yields 1.5 with ".2" left over and is malformed.
  if (r.ec != std::errc() || r.ptr != last) return kNumberMalformed;
  if (!std::isfinite(v)) return kNumberOutOfRange;
  value = v;
  return kNumberOk;
}

// The message layout of both error kinds, on standard error.
void printError(const char* appName, const char* kindText, const char* format, va_list args) {
  std::fprintf(stderr, "%s %s: ", appName, kindText);
  std::vfprintf(stderr, format, args);
  std::fputs("\n", stderr);
}

}  // namespace

// ---- HVCmdLine::Option ---------------------------------------------------------

HVCmdLine::Option::Option(HVCmdLine* owner, const char* name, const char* alias,
                          const char* description, bool required, Kind kind)
    : owner_(owner),
      name_(name),
      alias_(alias),
      required_(required),
      description_(description),
      kind_(kind) {
  // matches() passes name_ to strcmp, and the usage printers print name and description unchecked,
  // so null has to stop here.
  if (name == nullptr) owner_->configError("no option name set (Option ctor)");
  if (description == nullptr) owner_->configError("no description set (Option ctor)");
}

HVCmdLine::Option::~Option() = default;

uint32_t HVCmdLine::Option::valueCount() const { return 0; }

// Whole-word and case-sensitive: there are no abbreviations, so "-hel" does not find "help". An
// option without an alias is matched by its name alone.
bool HVCmdLine::Option::matches(const char* text) const {
  if (text == nullptr) return false;
  if (std::strcmp(name_, text) == 0) return true;
  return alias_ != nullptr && std::strcmp(alias_, text) == 0;
}

OptionFlag::OptionFlag(HVCmdLine* owner, const char* name, const char* alias,
                       const char* description)
    : Option(owner, name, alias, description, false, HVCmdLine::kFlag) {}

// Takes no words, so index stays where parse left it. Giving a flag twice has the same effect as
// giving it once.
void OptionFlag::parseArgs(int32_t& /*index*/, int32_t /*argc*/, char** /*argv*/) {
  value_ = true;
  present_ = true;
}

void OptionFlag::printArgTypes() const {}

template <typename T>
OptionArray<T>::OptionArray(HVCmdLine* owner, const char* name, const char* alias,
                            const char* description, bool required, HVCmdLine::Kind kind,
                            uint32_t count)
    : Option(owner, name, alias, description, required, kind), wanted_(count) {}

// On entry index already points past the switch word. The words taken are not checked for a
// leading '-', which is what lets negative numbers through; in the same way "-log -quiet" makes
// "-quiet" the file name and does not set the flag.
template <typename T>
void OptionArray<T>::parseArgs(int32_t& index, int32_t argc, char** argv) {
  const int64_t available = index < argc ? int64_t{argc} - index : 0;
  int64_t take = available;
  // A count of 0 means every word that is left, so such an option ends the command line: later
  // switches become its values or, for a number type, fail to convert.
  if (wanted_ > 0) {
    if (int64_t{wanted_} > available) {
      owner_->usageError("not enough arguments for option -%s", displayName());
    }
    take = wanted_;
  }
  // Every value comes from a word, so the count is bounded by argc.
  std::vector<T> values;
  values.reserve(static_cast<size_t>(take));
  for (int64_t i = 0; i < take; ++i) values.push_back(convert(argv[index + i]));
  // Replaced as a whole, and only after each word has converted, so a repeated option keeps the
  // values of its last use and not a mix of both.
  values_ = std::move(values);
  index += static_cast<int32_t>(take);
  present_ = true;
}

// A count of 0 prints the type name with "s..." after it, 1 prints it bare, and 3 prints it three
// times, numbered 0 to 2.
template <typename T>
void OptionArray<T>::printArgTypes() const {
  if (wanted_ == 0) {
    std::printf(" %ss...", typeName());
    return;
  }
  if (wanted_ == 1) {
    std::printf(" %s", typeName());
    return;
  }
  for (uint32_t i = 0; i < wanted_; ++i) std::printf(" %s%u", typeName(), i);
}

// The member templates are defined in this .cpp, so a value type without an instantiation here
// would fail to link when used from another file.
template class OptionArray<uint32_t>;
template class OptionArray<int32_t>;
template class OptionArray<double>;
template class OptionArray<const char*>;

OptionUintArray::OptionUintArray(HVCmdLine* owner, const char* name, const char* alias,
                                 const char* description, bool required, uint32_t count)
    : OptionArray(owner, name, alias, description, required, HVCmdLine::kUint, count) {}

uint32_t OptionUintArray::convert(const char* word) const {
  uint32_t v = 0;
  const NumberParse r = parseUint32Word(word, v);
  if (r == kNumberMalformed) owner_->usageError("invalid number '%s' for option -%s", word, displayName());
  if (r == kNumberOutOfRange) {
    owner_->usageError("number '%s' out of range for option -%s", word, displayName());
  }
  return v;
}

OptionSintArray::OptionSintArray(HVCmdLine* owner, const char* name, const char* alias,
                                 const char* description, bool required, uint32_t count)
    : OptionArray(owner, name, alias, description, required, HVCmdLine::kSint, count) {}

int32_t OptionSintArray::convert(const char* word) const {
  int32_t v = 0;
  const NumberParse r = parseInt32Word(word, v);
  if (r == kNumberMalformed) owner_->usageError("invalid number '%s' for option -%s", word, displayName());
  if (r == kNumberOutOfRange) {
    owner_->usageError("number '%s' out of range for option -%s", word, displayName());
  }
  return v;
}

OptionFloatArray::OptionFloatArray(HVCmdLine* owner, const char* name, const char* alias,
                                   const char* description, bool required, uint32_t count)
    : OptionArray(owner, name, alias, description, required, HVCmdLine::kFloat, count) {}

double OptionFloatArray::convert(const char* word) const {
  double v = 0.0;
  const NumberParse r = parseDoubleWord(word, v);
  if (r == kNumberMalformed) owner_->usageError("invalid number '%s' for option -%s", word, displayName());
  if (r == kNumberOutOfRange) {
    owner_->usageError("number '%s' out of range for option -%s", word, displayName());
  }
  return v;
}

OptionString::OptionString(HVCmdLine* owner, const char* name, const char* alias,
                           const char* description, bool required, uint32_t count)
    : OptionArray(owner, name, alias, description, required, HVCmdLine::kString, count) {}

// ---- HVCmdLine -----------------------------------------------------------------

HVCmdLine::HVCmdLine(const char* name, const char* shortDescription, const char* longDescription,
                     bool addStandardOptions)
    : name_(name != nullptr ? name : ""),
      longDescription_(longDescription),
      shortDescription_(shortDescription),
      standardOptions_(addStandardOptions) {
  options_.reserve(kMaxOptions);
  if (name == nullptr) configError("app name not set (HVCmdLine ctor)");
  if (shortDescription == nullptr) configError("app short desc not set (HVCmdLine ctor)");
  if (longDescription == nullptr) configError("app long desc not set (HVCmdLine ctor)");
  if (!addStandardOptions) return;
  // parse asks for these four as "?", "help", "version" and "credits", each a name or an alias
  // here. Renaming one without changing parse makes getOption end the run in a configuration
  // error.
  addFlagOption("h", "?", "show short usage message");
  addFlagOption("help", nullptr, "show detailed usage message");
  addFlagOption("v", "version", "show version information");
  addFlagOption("credits", nullptr, "show credits and copyrights");
}

HVCmdLine::~HVCmdLine() = default;

// The routine is shared by the whole process, not held per parser object, so a caller has to put
// the returned one back to undo its change.
HVCmdLine::ExitRoutine HVCmdLine::setExitRoutine(ExitRoutine routine) {
  const ExitRoutine previous = gExitRoutine;
  gExitRoutine = routine;
  return previous;
}

void HVCmdLine::exitWith(int32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
  if (gExitRoutine != nullptr) gExitRoutine(code);
  std::exit(code);
}

void HVCmdLine::addFlagOption(const char* name, const char* alias, const char* description) {
  addOption(std::make_unique<OptionFlag>(this, name, alias, description));
}

void HVCmdLine::addUintOption(const char* name, const char* alias, const char* description,
                              bool required) {
  addUintArrayOption(name, alias, description, required, 1);
}

void HVCmdLine::addUintArrayOption(const char* name, const char* alias, const char* description,
                                   bool required, uint32_t count) {
  addOption(std::make_unique<OptionUintArray>(this, name, alias, description, required, count));
}

void HVCmdLine::addSintArrayOption(const char* name, const char* alias, const char* description,
                                   bool required, uint32_t count) {
  addOption(std::make_unique<OptionSintArray>(this, name, alias, description, required, count));
}

void HVCmdLine::addFloatOption(const char* name, const char* alias, const char* description,
                               bool required) {
  addOption(std::make_unique<OptionFloatArray>(this, name, alias, description, required, 1));
}

void HVCmdLine::addStringOption(const char* name, const char* alias, const char* description,
                                bool required) {
  addOption(std::make_unique<OptionString>(this, name, alias, description, required, 1));
}

void HVCmdLine::addOption(std::unique_ptr<Option> option) {
  if (option == nullptr) configError("no option name set (Option ctor)");
  // Must come before push_back: with the new option already in the list, findOption would find it
  // and report its own name as a duplicate.
  checkUnique(option->name(), option->displayName());
  if (options_.size() >= static_cast<size_t>(kMaxOptions)) configError("too many options");
  options_.push_back(std::move(option));
}

void HVCmdLine::checkUnique(const char* name, const char* alias) {
  // findOption compares with names and aliases alike, so a new name that equals an older option's
  // alias is refused too: with the standard options in place, "version" clashes with the alias of
  // "v".
  for (const char* text : {name, alias}) {
    if (text != nullptr && findOption(text) != nullptr) {
      configError("switch name -%s is not unique", text);
    }
  }
}

// Hiding affects the two usage printers only: parse and the getters still find the option. It has
// to be registered before this call.
void HVCmdLine::hideOption(const char* name) {
  Option* option = findOption(name);
  if (option == nullptr) configError("option %s invalid", name != nullptr ? name : "");
  option->setHidden(true);
}

void HVCmdLine::setVersion(uint32_t major, uint32_t minor, uint32_t revision, bool longForm) {
  char buffer[kVersionBufferSize];
  if (longForm) {
    // For 6, 0, 1 the first line reads "Version 6.0.1.1166.HEAD". snprintf cuts the text at 255
    // characters. The date and time are those of compiling this source file.
    std::snprintf(buffer, sizeof buffer, "Version %u.%u.%u.%u.%s\nBuilt %s %s (%s, %s, %s)", major,
                  minor, revision, kBuildNumber, kBranch, __DATE__, __TIME__, kPlatform,
                  kCompiler, kBuildType);
  } else {
    std::snprintf(buffer, sizeof buffer, "%u.%u.%u.%u.%s", major, minor, revision, kBuildNumber,
                  kBranch);
  }
  version_ = buffer;
}

void HVCmdLine::setCredits(const char* text) {
  if (text == nullptr) return;
  credits_ = text;
}

HVCmdLine::Option* HVCmdLine::findOption(const char* name) const {
  if (name == nullptr) return nullptr;
  for (const std::unique_ptr<Option>& option : options_) {
    if (option->matches(name)) return option.get();
  }
  return nullptr;
}

HVCmdLine::Option* HVCmdLine::getOption(const char* name) const {
  Option* option = findOption(name);
  if (option == nullptr) configError("switch name -%s invalid", name != nullptr ? name : "");
  return option;
}

bool HVCmdLine::isPresent(const char* name) const { return getOption(name)->isPresent(); }

const HVCmdLine::Option* HVCmdLine::typedOption(const char* name, Kind kind) const {
  const Option* option = getOption(name);
  if (option->kind() != kind) {
    configError("wrong type used for getting value of option %s", option->displayName());
  }
  return option;
}

namespace {

// The concrete option behind a kind check; a foreign class of that kind is the
// same configuration error as a wrong kind.
template <typename Concrete>
const Concrete* asKind(const HVCmdLine& line, const HVCmdLine::Option* option) {
  const auto* concrete = dynamic_cast<const Concrete*>(option);
  if (concrete == nullptr) {
    line.configError("wrong type used for getting value of option %s", option->displayName());
  }
  return concrete;
}

}  // namespace

bool HVCmdLine::getFlag(const char* name) const {
  return asKind<OptionFlag>(*this, typedOption(name, kFlag))->value();
}

const uint32_t* HVCmdLine::getUintArray(const char* name, uint32_t& count) const {
  const auto* option = asKind<OptionUintArray>(*this, typedOption(name, kUint));
  count = option->valueCount();
  return option->values();
}

const int32_t* HVCmdLine::getSintArray(const char* name, uint32_t& count) const {
  const auto* option = asKind<OptionSintArray>(*this, typedOption(name, kSint));
  count = option->valueCount();
  return option->values();
}

const double* HVCmdLine::getFloatArray(const char* name, uint32_t& count) const {
  const auto* option = asKind<OptionFloatArray>(*this, typedOption(name, kFloat));
  count = option->valueCount();
  return option->values();
}

const char* const* HVCmdLine::getStringArray(const char* name, uint32_t& count) const {
  const auto* option = asKind<OptionString>(*this, typedOption(name, kString));
  count = option->valueCount();
  return option->values();
}

// Having no value gives 0, which looks the same as a given 0; isPresent tells them apart.
uint32_t HVCmdLine::getUint(const char* name) const {
  uint32_t count = 0;
  const uint32_t* values = getUintArray(name, count);
  if (values == nullptr) return 0;
  // Reached when the program reads an array option with this single-value getter; returning the
  // first value would drop the others unseen.
  if (count != 1) configError("got more than one arg from UNSIGNED-INT option %s", name);
  return values[0];
}

double HVCmdLine::getFloat(const char* name) const {
  uint32_t count = 0;
  const double* values = getFloatArray(name, count);
  if (values == nullptr) return 0.0;
  if (count != 1) configError("got more than one arg from FLOAT option %s", name);
  return values[0];
}

const char* HVCmdLine::getString(const char* name) const {
  uint32_t count = 0;
  const char* const* values = getStringArray(name, count);
  // Null means that there is no value, so callers must test for it before using the text, as
  // runSteps does with the log path.
  if (values == nullptr) return nullptr;
  if (count != 1) configError("got more than one arg from STRING option %s", name);
  return values[0];
}

void HVCmdLine::parse(int32_t argc, char** argv) {
  if (argv == nullptr) argc = 0;
  argv_ = argv;
  argc_ = argc;
  const char* unknown = nullptr;
  int32_t index = 1;
  while (index < argc) {
    const char* word = argv[index];
    // Options take their values inside parseArgs, so a word without '-' seen here belongs to none.
    // In "-quiet file" the flag takes nothing and "file" is refused.
    if (word[0] != '-') usageError("extra arguments found (%s ...)", word);
    ++index;
    Option* option = findOption(word + 1);
    if (option == nullptr) {
      // Reported only after the help switches have had their turn, so "-foo -help" prints the
      // help. A value after an unknown switch is refused at once: "-foo 3" complains about "3" and
      // not about "-foo".
      if (unknown == nullptr) unknown = word + 1;
      continue;
    }
    option->parseArgs(index, argc, argv);
  }

  if (standardOptions_) {
    // These come before the required check, so that "-help" works on its own. If several are
    // given, the first in this order wins. A malformed number still ends the run earlier, because
    // values are converted during the walk above.
    if (isPresent("?")) {
      printShortUsage();
      exitWith(0);
    }
    if (isPresent("help")) {
      printLongUsage();
      exitWith(0);
    }
    if (isPresent("version")) {
      std::printf("%s: %s\n%s\n", name_, shortDescription_, version_.c_str());
      exitWith(0);
    }
    if (isPresent("credits")) {
      std::printf("%s: %s\n\n%s\n", name_, shortDescription_, credits_.c_str());
      exitWith(0);
    }
  }
  if (unknown != nullptr) usageError("unrecognized switch -%s", unknown);
  checkRequired();
}

void HVCmdLine::checkRequired() {
  for (const std::unique_ptr<Option>& option : options_) {
    if (option->isRequired() && !option->isPresent()) {
      usageError("required switch -%s not present", option->displayName());
    }
  }
}

// Optional switches stand in brackets: the flag "h" prints as "[-h] ", while a required switch has
// none.
void HVCmdLine::printShortUsage() const {
  std::printf("%s: %s\n", name_, shortDescription_);
  std::printf("%s\n", version_.c_str());
  for (const std::unique_ptr<Option>& option : options_) {
    if (option->isHidden()) continue;
    const bool optional = !option->isRequired();
    if (optional) std::fputs("[", stdout);
    std::printf("-%s", option->name());
    option->printArgTypes();
    if (optional) std::fputs("]", stdout);
    std::fputs(" ", stdout);
  }
  std::fputs("\n", stdout);
}

void HVCmdLine::printLongUsage() const {
  std::printf("%s\n", name_);
  std::printf("%s\n", longDescription_);
  std::printf("%s\n", version_.c_str());
  for (const std::unique_ptr<Option>& option : options_) {
    if (option->isHidden()) continue;
    std::fputs("\n", stdout);
    std::printf("  %s%s", "-", option->name());
    if (option->alias() != nullptr) std::printf(" or %s%s", "-", option->alias());
    option->printArgTypes();
    std::fputs("\n", stdout);
    if (option->isRequired()) std::fputs("  [required]\n", stdout);
    std::printf("  %s\n", option->description());
  }
  std::fputs("\n", stdout);
}

void HVCmdLine::configError(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  printError(name_, "HVCmdLine configuration error", format, args);
  // va_end has to stand in the function that called va_start, and before exitWith, which does not
  // come back.
  va_end(args);
  exitWith(1);
}

void HVCmdLine::usageError(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  printError(name_, "usage error", format, args);
  va_end(args);
  std::fputs("Use -h or -help for list of options.\n", stderr);
  std::fputs("\n", stderr);
  // Both kinds of mistake leave with code 1 and the help switches with 0, so a calling script can
  // tell them apart.
  exitWith(1);
}

}  // namespace Halvern
