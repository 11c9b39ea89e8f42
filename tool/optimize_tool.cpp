#include "tool/optimize_tool.h"

#include <cmath>
#include <fcntl.h>
#include <new>
#include <string>
#include <unistd.h>
#include <vector>

#include "image/geo_coord.h"
#include "image/scene.h"
#include "optimizer/optimizer_driver.h"
#include "support/file_identity.h"
#include "support/file_stream.h"
#include "support/level.h"
#include "support/saturating.h"

namespace Halvern {

namespace {

const char kName[] = "ovrinoptimize";
const char kShortDescription[] = "ovrin optimizer tool";
const char kLongDescription[] =
    "The ovrinoptimize tool optimizes a Ovrin image, e.g. to compress the image.";

// Level counts are 8-bit in this system; checkOptions refuses larger ones.
double levelCountToMag(uint32_t levels) { return levelToMag(static_cast<int32_t>(levels % 256)); }

// A target size from a floating-point value, truncated toward zero; false
// for a value that is negative or beyond a file size. A positive value
// stays a target: one that truncates to 0 becomes 1 byte (the smallest
// possible output), never "no target".
bool targetFromDouble(double value, int64_t& target) {
  target = 0;
  if (!std::isfinite(value) || value < 0.0 || !(value < HV_TWO_POW_63)) return false;
  target = static_cast<int64_t>(value);
  if (target == 0 && value > 0.0) target = 1;
  return true;
}

// A file the run reads or writes, named by the options in `label`.
struct NamedFile {
  const char* label;
  std::string path;
  bool written;
};

// The world file's name that belongs to an image's name; empty when none
// can be made.
std::string worldFileName(const HVFileSpec& image) {
  char extension[HV_WORLD_FILE_EXTENSION_SIZE];
  if (worldFileExtension(image, extension, sizeof extension) != HV_STATUS_SUCCESS) return "";
  HVFileSpec world(image);
  if (world.isEmpty() || world.replaceExtension(extension) != HV_STATUS_SUCCESS) return "";
  return world.path();
}

}  // namespace

HVOptimizeApp::HVOptimizeApp()
    : HVToolAppHelper(kName, kShortDescription, kLongDescription, true, true) {}

HVOptimizeApp::~HVOptimizeApp() = default;

HVStatus HVOptimizeApp::addOptions() {
  HVCmdLine& c = *cmdLine();
  c.addStringOption("i", "inputFile", "name of input file", true);
  c.addStringOption("o", "outputFile", "name of output file", true);
  c.addStringOption("tempFile", nullptr, "name of temporary file", false);
  c.addFlagOption("nonopt", "nonoptimizable",
                  "make output file not subject to further optimization");
  c.addFlagOption("nometa", "noMetadata", "do not put metadata into the Ovrin file");
  c.addFlagOption("wf", "worldFile", "generate world file");
  c.addFlagOption("twopass", nullptr, "use twopass optimizer algorithm");
  c.addUintOption("bs", "blockSize", "set block size", false);
  c.addFloatOption("cr", "compressionRatio", "set target compression ratio", false);
  c.addUintOption("fs", "fileSize", "set target file size", false);
  c.addFloatOption("fsF", "fileSizeF", "set target file size, using floating point argument",
                   false);
  c.addFloatOption("frequencyBalance", nullptr, "set frequency balance of target image", false);
  c.addFloatOption("weight", nullptr, "set weight of target image", false);
  c.addFloatOption("kweight", nullptr, "set kweight of target image", false);
  c.addFloatOption("sharpness", nullptr, "set sharpness of target image", false);
  c.addSintArrayOption("crop", "cropCoords", "crop to ULx ULy LRx LRy", false, 4);
  c.addUintOption("nlr", "nlevRemoval", "number of levesl to remove", false);
  c.addUintArrayOption("r", "roiSupport", "roi support (ulx uly width height)", false, 4);
  c.addUintOption("s", "roiScale", "roi scale (0 to numLevels)", false);
  c.addFloatOption("rweight", "roiWeight", "roi weight", false);
  c.addUintOption("roifs", "roiFileSize", "set roi target file size", false);
  return HV_STATUS_SUCCESS;
}

HVStatus HVOptimizeApp::checkOptions() {
  HVCmdLine& c = *cmdLine();
  HV_RETURN_IF_ERROR(inputSpec_.set(c.getString("inputFile")));
  HV_RETURN_IF_ERROR(outputSpec_.set(c.getString("outputFile")));
  if (c.isPresent("roiSupport") != c.isPresent("roiWeight")) {
    c.usageError("both -roiSupport and -roiWeight must be set");
  }
  if (c.isPresent("nlevRemoval") && c.getUint("nlevRemoval") > 255) {
    c.usageError("-nlevRemoval must be less than or equal to 255");
  }
  checkFileNames();
  return HV_STATUS_SUCCESS;
}

void HVOptimizeApp::checkFileNames() {
  // Before any file is opened: the log file (opened next by the frame), the
  // temporary file, the output and its world file are each written anew
  // and must not be the input, the input's world file, or one another.
  HVCmdLine& c = *cmdLine();
  std::vector<NamedFile> files;
  files.push_back({"-i", inputSpec_.path(), false});
  const std::string inputWorld = worldFileName(inputSpec_);
  if (!inputWorld.empty()) files.push_back({"the world file of -i", inputWorld, false});
  files.push_back({"-o", outputSpec_.path(), true});
  if (c.getFlag("worldFile")) {
    const std::string outputWorld = worldFileName(outputSpec_);
    if (!outputWorld.empty()) files.push_back({"the world file of -o (-wf)", outputWorld, true});
  }
  if (c.isPresent("log") && c.getString("log") != nullptr) {
    files.push_back({"-log", c.getString("log"), true});
  }
  if (c.isPresent("tempFile") && c.getString("tempFile") != nullptr) {
    files.push_back({"-tempFile", c.getString("tempFile"), true});
  }
  for (size_t a = 0; a < files.size(); ++a) {
    for (size_t b = 0; b < a; ++b) {
      if (!files[a].written && !files[b].written) continue;
      if (!isSameFilePath(files[a].path.c_str(), files[b].path.c_str())) continue;
      c.usageError("%s and %s name the same file", files[b].label, files[a].label);
    }
  }
}

HVStatus HVOptimizeApp::applyOptions(HVOX3Optimizer& driver, int64_t inputSize) {
  HVCmdLine& c = *cmdLine();
  HVOptimizerParams& params = driver.params();

  if (c.isPresent("roiSupport")) {
    uint32_t count = 0;
    const uint32_t* r = c.getUintArray("roiSupport", count);
    const double m = c.isPresent("roiScale") ? levelCountToMag(c.getUint("roiScale")) : 1.0;
    const HVScene scene(static_cast<double>(r[0]), static_cast<double>(r[1]),
                        static_cast<double>(r[2]), static_cast<double>(r[3]), m);
    const int64_t roiTarget =
        c.isPresent("roiFileSize") ? static_cast<int64_t>(c.getUint("roiFileSize")) : 0;
    HV_RETURN_IF_ERROR(
        params.setROI(scene, static_cast<float>(c.getFloat("roiWeight")), roiTarget));
  }

  if (c.isPresent("frequencyBalance")) {
    HV_RETURN_IF_ERROR(
        params.setFrequencyBalance(static_cast<float>(c.getFloat("frequencyBalance"))));
  }
  if (c.isPresent("weight")) {
    HV_RETURN_IF_ERROR(params.setWeight(static_cast<float>(c.getFloat("weight"))));
  }
  if (c.isPresent("kweight")) {
    HV_RETURN_IF_ERROR(params.setKWeight(static_cast<float>(c.getFloat("kweight"))));
  }
  if (c.isPresent("sharpness")) {
    HV_RETURN_IF_ERROR(params.setSharpness(static_cast<float>(c.getFloat("sharpness"))));
  }

  int64_t target = 0;
  if (c.isPresent("compressionRatio")) {
    const double ratio = c.getFloat("compressionRatio");
    if (!(ratio > 0.0) || inputSize < 0 ||
        !targetFromDouble(static_cast<double>(inputSize) / ratio, target)) {
      return HV_STATUS_WRITER_INVALID_FILESIZE;
    }
  } else if (c.isPresent("fileSize")) {
    target = static_cast<int64_t>(c.getUint("fileSize"));
  } else if (c.isPresent("fileSizeF")) {
    if (!targetFromDouble(c.getFloat("fileSizeF"), target)) return HV_STATUS_WRITER_INVALID_FILESIZE;
  }
  HV_RETURN_IF_ERROR(params.setTargetSize(target));

  HV_RETURN_IF_ERROR(params.setOptimizable(!c.getFlag("nonoptimizable")));
  HV_RETURN_IF_ERROR(params.setWriteMetadata(!c.getFlag("noMetadata")));
  if (c.getFlag("twopass")) HV_RETURN_IF_ERROR(params.setTwoPass(true));

  if (c.isPresent("cropCoords")) {
    uint32_t count = 0;
    const int32_t* v = c.getSintArray("cropCoords", count);
    const double m = c.isPresent("nlevRemoval") ? levelCountToMag(c.getUint("nlevRemoval")) : 1.0;
    // The differences in 64 bits: corners far apart do not overflow.
    const int64_t width = static_cast<int64_t>(v[2]) - v[0] + 1;
    const int64_t height = static_cast<int64_t>(v[3]) - v[1] + 1;
    HV_RETURN_IF_ERROR(driver.setCropScene(HVScene(static_cast<double>(v[0]),
                                                   static_cast<double>(v[1]),
                                                   static_cast<double>(width),
                                                   static_cast<double>(height), m)));
  } else if (c.isPresent("nlevRemoval")) {
    HV_RETURN_IF_ERROR(driver.setLevelRemoval(c.getUint("nlevRemoval")));
  }

  if (c.isPresent("blockSize")) {
    const uint32_t size = c.getUint("blockSize");
    if (size > HV_OPTIMIZER_MAX_BLOCK_SIZE) {
      endConsoleHandling();
      c.usageError("-blockSize must be less than or equal to 64");
    }
    HV_RETURN_IF_ERROR(params.setBlockSize(static_cast<uint16_t>(size)));
  }

  if (c.getFlag("worldFile")) driver.setWriteWorldFile(true);
  return HV_STATUS_SUCCESS;
}

std::unique_ptr<HVStream> HVOptimizeApp::createTempStream(const HVFileSpec& path) {
  // Created anew, it would wipe the file it names (checkOptions refuses
  // such names already).
  if (isSameFile(path, inputSpec_) || isSameFile(path, outputSpec_)) return nullptr;
  // Only a file this run makes is used: whatever the name holds already (a
  // file of the user's, a link, a device, the file a failed run left) stays
  // as it is, and the packets are buffered in memory instead.
  if (path.ansiPath() == nullptr) return nullptr;
  const int fd = ::open(path.ansiPath(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  (void)::close(fd);  // reopened as a stream below; the file is empty
  std::unique_ptr<HVFile64Stream> stream(new (std::nothrow) HVFile64Stream());
  if (stream == nullptr || stream->initialize(path, "r+b") != HV_STATUS_SUCCESS ||
      stream->open() != HV_STATUS_SUCCESS) {
    (void)path.remove();  // made above, empty
    return nullptr;
  }
  return stream;
}

void HVOptimizeApp::endConsoleHandling() {
  // The process is about to end through the exit routine, which does not
  // come back to postRun: the console-event hook is removed here, so that
  // it never outlives the frame.
  (void)HVToolAppHelper::postRun();  // the process is ending
}

HVStatus HVOptimizeApp::run() {
  const HVStatus status = runWork();
  if (status != HV_STATUS_SUCCESS) endConsoleHandling();
  return status;
}

HVStatus HVOptimizeApp::runWork() {
  const int64_t inputSize = inputSpec_.size();
  HVOX3Optimizer driver(inputSpec_, true);
  HV_RETURN_IF_ERROR(driver.openInput());
  HV_RETURN_IF_ERROR(applyOptions(driver, inputSize));

  HVCmdLine& c = *cmdLine();
  HVFileSpec tempSpec;
  HVOwnedFileGuard tempGuard;
  std::unique_ptr<HVStream> temp;
  if (c.isPresent("tempFile")) {
    // A name that cannot be a path is no error either: the driver then
    // buffers in memory.
    if (tempSpec.set(c.getString("tempFile")) == HV_STATUS_SUCCESS) {
      tempGuard.beforeOpen(tempSpec.path());
      temp = createTempStream(tempSpec);
      if (temp != nullptr) tempGuard.afterOpen();
    }
    HV_RETURN_IF_ERROR(driver.setTempStream(temp.get()));
  }

  driver.setInterruptDelegate(getInterruptDelegate());
  driver.setProgressDelegate(getProgressMeter());

  const HVStatus status = driver.writeOutput(outputSpec_);
  if (status != HV_STATUS_SUCCESS) {
    // Only a regular file this run created or truncated is removed (the
    // driver did so already when it could); the temporary file stays.
    driver.removeOutput();
    return status;
  }
  if (temp != nullptr) {
    (void)closeAndDeleteStream(temp);  // scratch: the output is complete
    // A device or a file reached through a link named as the temporary
    // file stays.
    tempGuard.removeIfOwned();
  }
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
