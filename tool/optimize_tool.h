// The ovrinoptimize tool: its option table, the check and evaluation of the
// options into the optimizer driver, and the run that has the driver write
// the output file.
#pragma once

#include <cstdint>
#include <memory>

#include "app/app_helper.h"
#include "support/file_spec.h"
#include "support/status.h"
#include "support/stream.h"

namespace Halvern {

class HVOX3Optimizer;

class HVOptimizeApp : public HVToolAppHelper {
 public:
  HVOptimizeApp();
  ~HVOptimizeApp() override;

  // Registers the tool's options; 0.
  HV_MUST_USE HVStatus addOptions() override;
  // Takes the input and output file names. Usage errors: -roiSupport
  // without -roiWeight or the reverse; -nlevRemoval above 255; any file that
  // the run writes (-o, the world file of -o with -wf, -log, -tempFile)
  // naming the same file as the input, the input's world file or another
  // of them (checkFileNames).
  HV_MUST_USE HVStatus checkOptions() override;
  // Opens the input, evaluates the options, writes the output; afterwards
  // removes the temporary file (success) or the output file (failure).
  HV_MUST_USE HVStatus run() override;

  // Evaluates the options into the opened driver; `inputSize` is the input
  // file's size for -compressionRatio. The first failing status;
  // -blockSize above 64 is a usage error.
  HV_MUST_USE HVStatus applyOptions(HVOX3Optimizer& driver, int64_t inputSize);
  // A new temporary packet stream, created anew for reading and writing; null
  // when it cannot be made, or when the path names the input or the output
  // file (which it would destroy).
  std::unique_ptr<HVStream> createTempStream(const HVFileSpec& path);

  const HVFileSpec& inputSpec() const { return inputSpec_; }
  const HVFileSpec& outputSpec() const { return outputSpec_; }

 private:
  // The steps of run.
  HV_MUST_USE HVStatus runWork();
  // The usage error that names both options when two of the run's files are
  // one (see checkOptions); nothing else.
  void checkFileNames();
  // Removes the console-event hook before the process ends on a failure.
  void endConsoleHandling();

  HVFileSpec inputSpec_;
  HVFileSpec outputSpec_;
};

}  // namespace Halvern
