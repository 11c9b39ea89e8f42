#include "image/geo_library.h"

#include <dlfcn.h>

#include <cstring>

namespace Halvern {
namespace {

// A handle of the library with that soname, loaded with every symbol bound
// at once; null for a path or a library that cannot be loaded.
void* openByName(const char* soname) {
  if (soname == nullptr || soname[0] == '\0' || std::strchr(soname, '/') != nullptr) {
    return nullptr;
  }
  return dlopen(soname, RTLD_NOW | RTLD_LOCAL);
}

// Looks the name up in the library; false when it is not there.
template <typename Function>
bool resolve(void* handle, const char* name, Function& function) {
  void* symbol = dlsym(handle, name);
  if (symbol == nullptr) return false;
  function = reinterpret_cast<Function>(symbol);
  return true;
}

void quietProjLog(void* /*data*/, int /*level*/, const char* /*message*/) {}

}  // namespace

HVGeoLibraryNames builtGeoLibraryNames() {
  HVGeoLibraryNames names;
  names.gdal = HV_GDAL_SONAME;
  names.geotiff = HV_GEOTIFF_SONAME;
  names.proj = HV_PROJ_SONAME;
  return names;
}

HVStatus loadGeoLibrary(const HVGeoLibraryNames& names, HVGeoLibrary& library) {
  library = HVGeoLibrary();
  void* gdal = openByName(names.gdal);
  void* geotiff = openByName(names.geotiff);
  void* proj = openByName(names.proj);
  if (gdal == nullptr || geotiff == nullptr || proj == nullptr) {
    return HV_STATUS_GEO_PROJSO_NOT_SET;
  }

  HVGeoLibrary loaded;
  bool found = true;
#define HV_GEO_RESOLVE(handle, name) found = resolve(handle, #name, loaded.name) && found;
#define HV_GEO_FROM_GDAL(name) HV_GEO_RESOLVE(gdal, name)
#define HV_GEO_FROM_GEOTIFF(name) HV_GEO_RESOLVE(geotiff, name)
#define HV_GEO_FROM_PROJ(name) HV_GEO_RESOLVE(proj, name)
  HV_GEO_GDAL_FUNCTIONS(HV_GEO_FROM_GDAL)
  HV_GEO_GEOTIFF_FUNCTIONS(HV_GEO_FROM_GEOTIFF)
  HV_GEO_PROJ_FUNCTIONS(HV_GEO_FROM_PROJ)
  HV_GEO_RESOLVE(gdal, GTIFGetOGISDefn)
  found = resolve(geotiff, "_GTIFcalloc", loaded.GTIFcalloc) && found;
#undef HV_GEO_FROM_GDAL
#undef HV_GEO_FROM_GEOTIFF
#undef HV_GEO_FROM_PROJ
#undef HV_GEO_RESOLVE
  if (!found) return HV_STATUS_GEO_PROJSO_NOT_SET;

  loaded.quietProjContext = loaded.proj_context_create();
  if (loaded.quietProjContext == nullptr) return HV_STATUS_NO_MEMORY;
  loaded.proj_log_func(loaded.quietProjContext, nullptr, quietProjLog);
  library = loaded;
  return HV_STATUS_SUCCESS;
}

HVStatus geoLibrary(const HVGeoLibrary*& library) {
  struct Loaded {
    HVGeoLibrary library;
    HVStatus status = HV_STATUS_SUCCESS;
  };
  // Made once, by the first caller; the others wait for it.
  static const Loaded loaded = [] {
    Loaded made;
    made.status = loadGeoLibrary(builtGeoLibraryNames(), made.library);
    return made;
  }();
  library = loaded.status == HV_STATUS_SUCCESS ? &loaded.library : nullptr;
  return loaded.status;
}

}  // namespace Halvern
