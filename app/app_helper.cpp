/*
 * Runs a command-line tool from its first option to its exit code. runMain resets the exit flag
 * and calls runSteps, which builds the parser, lets the tool register options, parses, evaluates
 * the result, prints the banner and calls preRun, run and postRun; the first failing step skips
 * the rest. A failure comes back as a status or an exception, and runMain hands it to error, which
 * does not return. Exits pass through exitTrampoline, whose flag tells an exit routine's own throw
 * from a real failure.
 */
#include "app/app_helper.h"

#include <clocale>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "app/progress_meter.h"
#include "support/exception.h"
#include "support/process_stats.h"
#include "support/status_data.h"

namespace Halvern {

namespace {

HVAppHelper::ExitRoutine gExitRoutine = nullptr;  // null: std::exit

// Set while the process is being ended, so that an exit routine that throws
// (as tests make it) is not reported as an escaping exception.
std::atomic<bool> gExiting{false};

// A routine that returns does not keep the process alive: control falls through to std::exit with
// the same code. The flag is set first, because after a routine that throws nothing more runs
// here.
void exitTrampoline(int32_t code) {
  gExiting.store(true);
  if (gExitRoutine != nullptr) gExitRoutine(code);
  std::exit(code);
}

const char kCredits0[] =
    "ovrinoptimize and the Ovrin imaging library\n"
    "Copyright (c) Halvern. All rights reserved.\n"
    "This program is provided as is, without warranty of any kind.\n";
const char kCredits1[] =
    "The Ovrin image formats (OX2 and OX3) and their wavelet codecs are\n"
    "the work of the Halvern imaging group.\n";
const char kCredits2[] =
    "Arithmetic coding of code blocks follows the MQ coder of\n"
    "ITU-T Recommendation T.800, Annex C.\n";
const char kCredits3[] =
    "Spatial-reference support uses the GDAL/OGR library,\n"
    "copyright its authors, distributed under the MIT/X license.\n";
const char kCredits4[] =
    "GeoTIFF definitions are read with the libgeotiff library,\n"
    "copyright its authors, distributed under the MIT/X license.\n";
const char kCredits5[] =
    "UTF-8 and UTF-16 conversions follow the reference conversions\n"
    "published by the Unicode Consortium.\n";
const char kCredits6[] =
    "Thanks to everyone who tested these tools and reported what they found.\n";

// The seven paragraphs joined by "%s\n%s\n%s\n%s\n%s\n%s\n%s\n".
const std::string& creditsText() {
  // Built once, on first use, and kept until the program ends, so the c_str() pointer that
  // getCredits hands out stays valid.
  static const std::string text = [] {
    const char* const parts[] = {kCredits0, kCredits1, kCredits2, kCredits3,
                                 kCredits4, kCredits5, kCredits6};
    std::string joined;
    for (const char* part : parts) {
      joined += part;
      joined += '\n';
    }
    return joined;
  }();
  return text;
}

}  // namespace

// ---- HVAppHelper -------------------------------------------------------------

HVAppHelper::HVAppHelper(const char* name, const char* shortDescription,
                         const char* longDescription, uint32_t major, uint32_t minor,
                         uint32_t revision, uint32_t build, const char* branch)
    : name_(name),
      shortDescription_(shortDescription),
      longDescription_(longDescription),
      major_(major),
      minor_(minor),
      revision_(revision),
      build_(build),
      branch_(branch) {}

HVAppHelper::~HVAppHelper() {
  // Only a run that ended early (a test's exit routine) leaves it open.
  if (logFile_ != nullptr) std::fclose(logFile_);
}

HVStatus HVAppHelper::addOptions() { return HV_STATUS_SUCCESS; }
HVStatus HVAppHelper::checkOptions() { return HV_STATUS_SUCCESS; }
HVStatus HVAppHelper::addBaseOptions() { return HV_STATUS_SUCCESS; }
HVStatus HVAppHelper::evalBaseOptions() { return HV_STATUS_SUCCESS; }
HVStatus HVAppHelper::preRun() { return HV_STATUS_SUCCESS; }
HVStatus HVAppHelper::postRun() { return HV_STATUS_SUCCESS; }

HVAppHelper::ExitRoutine HVAppHelper::setExitRoutine(ExitRoutine routine) {
  const ExitRoutine previous = gExitRoutine;
  gExitRoutine = routine;
  // The parser gets the trampoline and not the routine itself, so that a usage error also sets
  // gExiting before the routine can throw. With null both sides go back to std::exit.
  HVCmdLine::setExitRoutine(routine != nullptr ? &exitTrampoline : nullptr);
  return previous;
}

void HVAppHelper::exitProcess(int32_t code) {
  std::fflush(stdout);
  std::fflush(stderr);
  exitTrampoline(code);
  std::exit(code);  // not reached
}

int32_t HVAppHelper::runMain(int32_t argc, char** argv) {
  // Several runs can share one process; a flag left over from an earlier exit would make the
  // handlers below rethrow a real exception instead of reporting it.
  gExiting.store(false);
  // Numbers are printed and parsed with '.' whatever locale the environment
  // asks for; the other categories stay as the program set them.
  std::setlocale(LC_NUMERIC, "C");
  (void)StatusData::init();  // a store already there is kept

  HVStatus status = HV_STATUS_SUCCESS;
  try {
    status = runSteps(argc, argv);
  } catch (const HVUtilException&) {
    // With gExiting set, the exception came from the exit routine, for example after a usage error
    // inside parse, so it goes on to the caller. If error() throws that way in one of these
    // handlers, its neighbours do not catch it and it leaves runMain too.
    if (gExiting.load()) throw;
    error("*** exception caught\n");
  } catch (const std::exception& e) {
    if (gExiting.load()) throw;
    error("*** exception caught: %s\n", e.what());
  } catch (...) {
    if (gExiting.load()) throw;
    error("*** exception caught (type unknown)\n");
  }
  // The text goes through "%s" so that a percent sign in it is not read as a format.
  if (status != HV_STATUS_SUCCESS) error("%s", getStatusString(status));

  // Reached after success only, as error() ends the process. The pointer is cleared so that the
  // destructor does not close the file a second time.
  if (logging_ && logFile_ != nullptr) {
    std::fclose(logFile_);
    logFile_ = nullptr;
  }
  (void)StatusData::term();  // nothing to report it to
  return 0;
}

HVStatus HVAppHelper::runSteps(int32_t argc, char** argv) {
  cmdLine_ = std::make_unique<HVCmdLine>(name_, shortDescription_, longDescription_, true);
  cmdLine_->setVersion(major_, minor_, revision_, true);
  cmdLine_->setCredits(getCredits());

  cmdLine_->addFlagOption("ps", "processStats", "show performance data");
  cmdLine_->hideOption("ps");
  cmdLine_->addFlagOption("quiet", nullptr, "don't show informational messages");
  cmdLine_->addStringOption("log", nullptr, "write output to log file", false);

  // Options must be registered before parse, which treats a name it does not find as unrecognized.
  HV_RETURN_IF_ERROR(addBaseOptions());
  HV_RETURN_IF_ERROR(addOptions());

  cmdLine_->parse(argc, argv);

  // verbose_ is not set yet at this point, so an override that depends on "quiet" has to ask
  // cmdLine_, as HVToolAppHelper does.
  HV_RETURN_IF_ERROR(evalBaseOptions());
  HV_RETURN_IF_ERROR(checkOptions());

  verbose_ = cmdLine_->getFlag("quiet") ? 0 : 1;
  logging_ = cmdLine_->isPresent("log") ? 1 : 0;
  if (logging_) {
    const char* path = cmdLine_->getString("log");
    if (logFile_ != nullptr) std::fclose(logFile_);
    logFile_ = path != nullptr ? std::fopen(path, "we") : nullptr;
    if (logFile_ == nullptr) {
      cmdLine_->usageError("unable to open log file '%s'", path != nullptr ? path : "");
    }
  }

  char notice[160];
  std::snprintf(notice, sizeof notice, "Halvern Ovrin imaging tools %u.%u.%u.%u.%s", major_,
                minor_, revision_, build_, branch_ != nullptr ? branch_ : "");
  // verbose_ and logging_ are settled by now, so the banner reaches the log file even with -quiet.
  message("%s: %s\n", name_, notice);

  HV_RETURN_IF_ERROR(preRun());

  std::unique_ptr<HVUtilProcessStats> stats;
  if (cmdLine_->getFlag("processStats")) {
    stats = std::make_unique<HVUtilProcessStats>(argc, argv, "");
    stats->start();
  }

  // On failure the return destroys stats without printing and skips postRun, so the console hook
  // of HVToolAppHelper stays marked as installed and is left to the destructor.
  HV_RETURN_IF_ERROR(run());

  if (stats) {
    stats->stop();
    stats->print(stdout);
    std::fflush(stdout);
    stats.reset();
  }
  return postRun();
}

void HVAppHelper::message(const char* format, ...) {
  if (verbose_) {
    va_list args;
    va_start(args, format);
    std::vfprintf(stdout, format, args);
    va_end(args);
    std::fflush(stdout);
  }
  if (logging_ && logFile_ != nullptr) {
    // vfprintf uses up its va_list, so the second output needs one of its own.
    va_list args;
    va_start(args, format);
    std::vfprintf(logFile_, format, args);
    va_end(args);
    std::fflush(logFile_);
  }
}

void HVAppHelper::error(const char* format, ...) {
  std::fputs("*** error: ", stderr);
  va_list args;
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fflush(stderr);
  std::fputs("\n", stderr);
  exitProcess(1);
}

// ---- HVAbortRequestHandler -----------------------------------------------------

void HVAbortRequestHandler::onInterrupt() {
  std::fputs("(abort requested)\n", stdout);
  std::fflush(stdout);
  abortRequested_->store(1, std::memory_order_relaxed);
}

// ---- HVToolAppHelper -------------------------------------------------------------

HVToolAppHelper::HVToolAppHelper(const char* name, const char* shortDescription,
                                 const char* longDescription, bool progressOption,
                                 bool interruptHandler)
    : HVAppHelper(name, shortDescription, longDescription, 6, 0, 1, 1166, "HEAD"),
      progressOption_(progressOption ? 1 : 0),
      interruptHandler_(interruptHandler ? 1 : 0) {}

HVToolAppHelper::~HVToolAppHelper() {
  // The hook's target is a member: it must not outlive this object.
  if (hookInstalled_) (void)removeConsoleHandler();  // destructor
}

HVStatus HVToolAppHelper::addBaseOptions() {
  if (progressOption_) {
    cmdLine_->addStringOption("progress", nullptr, "progress meter style: none | default | timer",
                              false);
  }
  return HV_STATUS_SUCCESS;
}

HVStatus HVToolAppHelper::evalBaseOptions() {
  if (!progressOption_) return HV_STATUS_SUCCESS;
  const char* style = "default";
  if (cmdLine_->isPresent("progress")) style = cmdLine_->getString("progress");
  // Checked after the option, so quiet wins: "-progress timer -quiet" gives no meter, and with
  // quiet even an unknown style name is not refused.
  if (cmdLine_->getFlag("quiet")) style = "none";
  if (style == nullptr) style = "";

  if (std::strcmp(style, "default") == 0) {
    progressMeter_ = std::make_unique<HVPercentProgressMeter>(stdout);
  } else if (std::strcmp(style, "timer") == 0) {
    progressMeter_ = std::make_unique<HVTimerProgressMeter>(stdout);
  } else if (std::strcmp(style, "none") == 0) {
    progressMeter_.reset();
  } else {
    cmdLine_->usageError("invalid argument to -progress");
  }
  // Made whatever the style, "none" included, so that work without a meter still has a delegate to
  // poll.
  interruptDelegate_ = std::make_unique<HVFlagInterruptDelegate>(&abortRequested_);
  return HV_STATUS_SUCCESS;
}

HVStatus HVToolAppHelper::preRun() {
  if (!interruptHandler_) return HV_STATUS_SUCCESS;
  HV_RETURN_IF_ERROR(installConsoleHandler(&abortRequestHandler_,
                                           HV_CONSOLE_MASK_INTERRUPT | HV_CONSOLE_MASK_CLOSE));
  // Set only after a successful install, so that the destructor does not remove a hook this object
  // never installed.
  hookInstalled_ = true;
  return HV_STATUS_SUCCESS;
}

HVStatus HVToolAppHelper::postRun() {
  if (interruptHandler_) {
    // If the removal fails the flag stays true, and the destructor tries again.
    HV_RETURN_IF_ERROR(removeConsoleHandler());
    hookInstalled_ = false;
  }
  return HV_STATUS_SUCCESS;
}

const char* HVToolAppHelper::getCredits() { return creditsText().c_str(); }

}  // namespace Halvern
