// HVCmdLine: the option table of a command-line program, the parse of its
// arguments, typed queries of the parsed values and the usage, version and
// credits texts.
//
// Faults end the process through the exit routine: a configuration error (a
// fault of the program's own option set-up) and a usage error (a fault of the
// user's command line) with exit code 1 after their message on standard error;
// -h, -?, -help, -version and -credits with exit code 0 after their text on
// standard output. The exit routine is std::exit unless a test replaces it;
// should a replacement return, the process still ends with std::exit.
//
// Numbers are read strictly: the whole word in decimal ("C" rules whatever the
// locale), in the range of the option's type; anything else is a usage error
// naming the option. An unsigned option takes a negative integer down to
// -2147483648 as its 32-bit two's-complement pattern (-5 gives 4294967291).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Halvern {

class HVCmdLine {
 public:
  using ExitRoutine = void (*)(int32_t code);

  // The kinds of option values.
  enum Kind : uint32_t {
    kFlag = 1,
    kSint = 2,
    kUint = 3,
    kFloat = 4,
    kString = 5,
  };

  static constexpr int32_t kMaxOptions = 200;

  class Option {
   public:
    // All texts are borrowed. A null name or description is a configuration
    // error of the owner.
    Option(HVCmdLine* owner, const char* name, const char* alias, const char* description,
           bool required, Kind kind);
    virtual ~Option();
    Option(const Option&) = delete;
    Option& operator=(const Option&) = delete;

    // 0 for a flag, the parsed count for the other kinds.
    virtual uint32_t valueCount() const;
    // Consumes the option's values from `index` (the word behind the switch)
    // and advances `index` past them.
    virtual void parseArgs(int32_t& index, int32_t argc, char** argv) = 0;
    // Prints the value placeholders to standard output.
    virtual void printArgTypes() const = 0;

    const char* name() const { return name_; }
    const char* alias() const { return alias_; }
    // The alias, or the name when there is none: how messages name the option.
    const char* displayName() const { return alias_ != nullptr ? alias_ : name_; }
    const char* description() const { return description_; }
    Kind kind() const { return kind_; }
    bool isPresent() const { return present_; }
    bool isRequired() const { return required_; }
    bool isHidden() const { return hidden_; }
    void setHidden(bool hidden) { hidden_ = hidden; }
    // Whether `text` is this option's name or alias.
    bool matches(const char* text) const;

   protected:
    HVCmdLine* owner_;  // borrowed
    bool present_ = false;

   private:
    const char* name_;
    const char* alias_;
    bool required_;
    const char* description_;
    Kind kind_;
    bool hidden_ = false;
  };

  // A null name is replaced by the empty text and is then a configuration
  // error, as is a null short or long description. With addStandardOptions
  // the flags h (alias ?), help, v (alias version) and credits are registered.
  HVCmdLine(const char* name, const char* shortDescription, const char* longDescription,
            bool addStandardOptions);
  ~HVCmdLine();
  HVCmdLine(const HVCmdLine&) = delete;
  HVCmdLine& operator=(const HVCmdLine&) = delete;

  // Replaces the process-wide exit routine; null restores std::exit. Answers
  // the routine that was in place.
  static ExitRoutine setExitRoutine(ExitRoutine routine);

  // Registration. Texts are borrowed and must outlive the command line.
  void addFlagOption(const char* name, const char* alias, const char* description);
  void addUintOption(const char* name, const char* alias, const char* description,
                     bool required);
  void addUintArrayOption(const char* name, const char* alias, const char* description,
                          bool required, uint32_t count);
  void addSintArrayOption(const char* name, const char* alias, const char* description,
                          bool required, uint32_t count);
  void addFloatOption(const char* name, const char* alias, const char* description,
                      bool required);
  void addStringOption(const char* name, const char* alias, const char* description,
                       bool required);
  // Takes the option over; configuration errors for a name or alias already
  // in use and for the 201st option.
  void addOption(std::unique_ptr<Option> option);
  void checkUnique(const char* name, const char* alias);
  void hideOption(const char* name);

  // The long form adds the build line.
  void setVersion(uint32_t major, uint32_t minor, uint32_t revision, bool longForm);
  // A null text changes nothing.
  void setCredits(const char* text);
  const char* version() const { return version_.c_str(); }
  const char* credits() const { return credits_.c_str(); }

  // Queries by name or alias. findOption answers null for an unknown name;
  // the others treat it as a configuration error.
  Option* findOption(const char* name) const;
  Option* getOption(const char* name) const;
  bool isPresent(const char* name) const;
  bool getFlag(const char* name) const;
  // The values (null when the option was not given) and their count.
  const uint32_t* getUintArray(const char* name, uint32_t& count) const;
  const int32_t* getSintArray(const char* name, uint32_t& count) const;
  const double* getFloatArray(const char* name, uint32_t& count) const;
  const char* const* getStringArray(const char* name, uint32_t& count) const;
  // The single value; 0, 0.0 or null when the option was not given.
  uint32_t getUint(const char* name) const;
  double getFloat(const char* name) const;
  const char* getString(const char* name) const;

  // Parses the arguments (borrowed: string values point into them). Returns
  // only when the command line is complete and asks for work.
  void parse(int32_t argc, char** argv);
  // The argument vector of the last parse (borrowed) and its count.
  int32_t argumentCount() const { return argc_; }
  char** arguments() const { return argv_; }
  void checkRequired();
  void printShortUsage() const;
  void printLongUsage() const;

  // printf-style; print and end the process with exit code 1.
  [[noreturn]] void configError(const char* format, ...) const
      __attribute__((format(printf, 2, 3)));
  [[noreturn]] void usageError(const char* format, ...) const
      __attribute__((format(printf, 2, 3)));

 private:
  // Flushes the standard streams and ends the process with `code`.
  [[noreturn]] static void exitWith(int32_t code);
  // The option of the kind a getter expects, or a configuration error.
  const Option* typedOption(const char* name, Kind kind) const;

  std::vector<std::unique_ptr<Option>> options_;
  const char* name_;              // borrowed
  const char* longDescription_;   // borrowed
  const char* shortDescription_;  // borrowed
  std::string version_ = "(no version info)";
  std::string credits_ = "(no credits info)";
  char** argv_ = nullptr;  // borrowed
  int32_t argc_ = 0;
  bool standardOptions_;
};

// A switch without values.
class OptionFlag : public HVCmdLine::Option {
 public:
  OptionFlag(HVCmdLine* owner, const char* name, const char* alias, const char* description);
  void parseArgs(int32_t& index, int32_t argc, char** argv) override;
  void printArgTypes() const override;
  bool value() const { return value_; }

 private:
  bool value_ = false;
};

// The common part of the kinds with values: a wanted count (0 takes every
// remaining word, n exactly n words) and the values of the last occurrence.
template <typename T>
class OptionArray : public HVCmdLine::Option {
 public:
  OptionArray(HVCmdLine* owner, const char* name, const char* alias, const char* description,
              bool required, HVCmdLine::Kind kind, uint32_t count);
  uint32_t valueCount() const override { return static_cast<uint32_t>(values_.size()); }
  void parseArgs(int32_t& index, int32_t argc, char** argv) override;
  void printArgTypes() const override;
  uint32_t wantedCount() const { return wanted_; }
  // Null until the option was given.
  const T* values() const { return present_ ? values_.data() : nullptr; }

 protected:
  // Converts one word; a malformed or out-of-range word is a usage error.
  virtual T convert(const char* word) const = 0;
  // The placeholder stem, such as "UNSIGNED-INT".
  virtual const char* typeName() const = 0;

 private:
  uint32_t wanted_;
  std::vector<T> values_;
};

class OptionUintArray : public OptionArray<uint32_t> {
 public:
  OptionUintArray(HVCmdLine* owner, const char* name, const char* alias,
                  const char* description, bool required, uint32_t count);

 protected:
  uint32_t convert(const char* word) const override;
  const char* typeName() const override { return "UNSIGNED-INT"; }
};

class OptionSintArray : public OptionArray<int32_t> {
 public:
  OptionSintArray(HVCmdLine* owner, const char* name, const char* alias,
                  const char* description, bool required, uint32_t count);

 protected:
  int32_t convert(const char* word) const override;
  const char* typeName() const override { return "SIGNED-INT"; }
};

class OptionFloatArray : public OptionArray<double> {
 public:
  OptionFloatArray(HVCmdLine* owner, const char* name, const char* alias,
                   const char* description, bool required, uint32_t count);

 protected:
  // Finite values only.
  double convert(const char* word) const override;
  const char* typeName() const override { return "FLOAT"; }
};

// String values point into the argument vector; the words are not copied.
class OptionString : public OptionArray<const char*> {
 public:
  OptionString(HVCmdLine* owner, const char* name, const char* alias, const char* description,
               bool required, uint32_t count);

 protected:
  const char* convert(const char* word) const override { return word; }
  const char* typeName() const override { return "STRING"; }
};

}  // namespace Halvern
