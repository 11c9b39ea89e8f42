// GDAL's spatial-reference functions, libgeotiff and PROJ, loaded when the
// WKT derivation first needs them.
//
// The three libraries pull in over a hundred shared objects, and only the
// derivation uses them: a run that derives no WKT does not load them at all.
// They are loaded by their sonames (never from a path), the functions below
// are looked up once, and the libraries then stay loaded for the process.
#pragma once

#include <cpl_error.h>
#include <cpl_vsi.h>
#include <geo_normalize.h>
#include <geotiff.h>
#include <ogr_srs_api.h>
#include <proj.h>
#include <tiffio.h>

#include "support/status.h"

namespace Halvern {

// The functions taken from GDAL, libgeotiff and PROJ, by name.
#define HV_GEO_GDAL_FUNCTIONS(X) \
  X(CPLPushErrorHandler)         \
  X(CPLPopErrorHandler)          \
  X(CPLQuietErrorHandler)        \
  X(VSIFree)                     \
  X(OSRNewSpatialReference)      \
  X(OSRDestroySpatialReference)  \
  X(OSRExportToWkt)              \
  X(OSRImportFromEPSG)           \
  X(OSRValidate)                 \
  X(OSRGetAttrValue)             \
  X(OSRSetLocalCS)               \
  X(OSRSetProjCS)                \
  X(OSRIsProjected)              \
  X(OSRIsLocal)                  \
  X(OSRSetLinearUnits)           \
  X(OSRGetLinearUnits)           \
  X(OSRSetUTM)                   \
  X(OSRSetStatePlaneWithUnits)   \
  X(OSRSetACEA)                  \
  X(OSRSetLCC)                   \
  X(OSRSetMercator)              \
  X(OSRSetPS)                    \
  X(OSRSetPolyconic)             \
  X(OSRSetEC)                    \
  X(OSRSetTM)                    \
  X(OSRSetStereographic)         \
  X(OSRSetLAEA)                  \
  X(OSRSetAE)                    \
  X(OSRSetGnomonic)              \
  X(OSRSetOrthographic)          \
  X(OSRSetSinusoidal)            \
  X(OSRSetEquirectangular)       \
  X(OSRSetMC)                    \
  X(OSRSetVDG)                   \
  X(OSRSetHOM)                   \
  X(OSRSetGeogCS)
#define HV_GEO_GEOTIFF_FUNCTIONS(X) \
  X(GTIFNewWithMethodsEx)           \
  X(GTIFGetDefn)                    \
  X(GTIFFree)                       \
  X(GTIFAttachPROJContext)
#define HV_GEO_PROJ_FUNCTIONS(X) \
  X(proj_context_create)         \
  X(proj_log_func)

// GDAL's translation of a libgeotiff definition into WKT: exported by GDAL,
// declared in none of its installed headers. The text is released with
// VSIFree.
using HVGTIFGetOGISDefnFunction = char* (*)(GTIF* gtif, GTIFDefn* definition);
// libgeotiff's allocator (declared in a header of its own that clashes with
// GDAL's): the buffers that the tag callbacks hand to libgeotiff.
using HVGTIFcallocFunction = tdata_t (*)(tsize_t size);

// The loaded functions, each under its own name, and the PROJ context that
// libgeotiff's handles are given.
struct HVGeoLibrary {
#define HV_GEO_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
  HV_GEO_GDAL_FUNCTIONS(HV_GEO_FUNCTION_MEMBER)
  HV_GEO_GEOTIFF_FUNCTIONS(HV_GEO_FUNCTION_MEMBER)
  HV_GEO_PROJ_FUNCTIONS(HV_GEO_FUNCTION_MEMBER)
#undef HV_GEO_FUNCTION_MEMBER
  HVGTIFGetOGISDefnFunction GTIFGetOGISDefn = nullptr;
  HVGTIFcallocFunction GTIFcalloc = nullptr;  // libgeotiff's _GTIFcalloc

  // A context whose messages go nowhere: without it libgeotiff makes its
  // own, which writes PROJ's reports ("crs not found") to standard error.
  // Used only under geoLibraryMutex(); it lives as long as the process.
  PJ_CONTEXT* quietProjContext = nullptr;
};

// Sonames of the three libraries.
struct HVGeoLibraryNames {
  const char* gdal = nullptr;
  const char* geotiff = nullptr;
  const char* proj = nullptr;
};

// The sonames of the libraries that the build compiled against.
HVGeoLibraryNames builtGeoLibraryNames();

// Loads the three libraries by soname and looks up every function; a name
// that is a path (holds a '/') is refused. HV_STATUS_GEO_PROJSO_NOT_SET when
// a library cannot be loaded or lacks a function (`library` then stays
// empty); HV_STATUS_NO_MEMORY when no PROJ context can be made. A library
// once loaded is not unloaded.
HV_MUST_USE HVStatus loadGeoLibrary(const HVGeoLibraryNames& names, HVGeoLibrary& library);

// The process's libraries, loaded from builtGeoLibraryNames() by the first
// call (from any thread); every later call answers that call's status and
// the same functions (borrowed, valid for the process).
HV_MUST_USE HVStatus geoLibrary(const HVGeoLibrary*& library);

}  // namespace Halvern
