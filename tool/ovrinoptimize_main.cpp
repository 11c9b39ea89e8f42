// The entry point of ovrinoptimize.
#include <clocale>
#include <cstdio>
#include <cstdlib>

#include "tool/optimize_tool.h"

// Adopts the environment's locale, unless HV_NO_SETLOCALE is set (even to an empty value), before
// the app object is built and run.
int main(int argc, char** argv) {
  if (std::getenv("HV_NO_SETLOCALE") != nullptr) {
    std::fputs("[setlocale() not used]\n", stdout);
  } else {
    std::setlocale(LC_ALL, "");
  }
  Halvern::HVOptimizeApp app;
  return app.runMain(argc, argv);
}
