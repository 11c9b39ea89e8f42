/*
 * Lets libgeotiff read and write GeoTIFF tags that live in an HVGeoTIFFTagSet instead of a file.
 * newGTIFOverTagSet passes the tag set's address as the file handle together with a table of three
 * callbacks; libgeotiff calls back with the same address, which tagSetOf turns into the tag set
 * again. Values are copied in both directions, so neither side holds the other's buffers.
 */
#include "image/wkt_geotiff.h"

#include <climits>
#include <cstring>

#include "image/geo_library.h"

// libgeotiff's private header (TIFFMethod) brings a reduced copy of GDAL's
// error header, whose error enumeration clashes with GDAL's own: it is
// renamed while the header is read.
#define CPLErr HVGeoTIFFCopyOfCPLErr
#define CE_None HV_GEOTIFF_COPY_OF_CE_None
#define CE_Log HV_GEOTIFF_COPY_OF_CE_Log
#define CE_Warning HV_GEOTIFF_COPY_OF_CE_Warning
#define CE_Failure HV_GEOTIFF_COPY_OF_CE_Failure
#define CE_Fatal HV_GEOTIFF_COPY_OF_CE_Fatal
#include <geo_tiffp.h>
#undef CPLErr
#undef CE_None
#undef CE_Log
#undef CE_Warning
#undef CE_Failure
#undef CE_Fatal

namespace Halvern {
namespace {

// The pointer is a tag set and no real TIFF handle, so it must not reach a libtiff function.
HVGeoTIFFTagSet* tagSetOf(tiff* tif) {
  return static_cast<HVGeoTIFFTagSet*>(static_cast<void*>(tif));
}

bool isDoubleTag(unsigned short tag) {
  return tag == HV_TIFFTAG_MODEL_PIXEL_SCALE || tag == HV_TIFFTAG_MODEL_TIEPOINT ||
         tag == HV_TIFFTAG_MODEL_TRANSFORMATION || tag == HV_TIFFTAG_GEO_DOUBLE_PARAMS;
}

// libgeotiff's reports of keys it cannot use; a road that yields no WKT is
// not an error the user hears of.
void quietGeoTIFFErrors(GTIF* /*gtif*/, int /*level*/, const char* /*message*/, ...) {}

}  // namespace

int tagSetGetField(tiff* tif, unsigned short tag, int* count, void* value) {
  if (tif == nullptr || count == nullptr || value == nullptr) return 0;
  const HVGeoTIFFTag* found = tagSetOf(tif)->findTag(tag);
  if (found == nullptr) return 0;
  const HVGeoLibrary* geo = nullptr;
  if (geoLibrary(geo) != HV_STATUS_SUCCESS) return 0;
  const uint64_t bytes = static_cast<uint64_t>(found->count) * tiffTypeSize(found->type);
  // The count goes out through an int and the byte size through a signed tsize_t, so larger values
  // are refused before the casts below; bytes is 0 for a type without a size.
  if (found->count > static_cast<uint32_t>(INT_MAX) || bytes == 0 ||
      bytes > static_cast<uint64_t>(LONG_MAX)) {
    return 0;
  }
  // libgeotiff releases this buffer with its own free function, so it has to come from its
  // allocator and not from new.
  void* buffer = geo->GTIFcalloc(static_cast<tsize_t>(bytes));
  if (buffer == nullptr) return 0;
  std::memcpy(buffer, found->values.get(), static_cast<size_t>(bytes));
  *count = static_cast<int>(found->count);
  *static_cast<void**>(value) = buffer;
  return 1;
}

int tagSetSetField(tiff* tif, unsigned short tag, int count, void* value) {
  if (tif == nullptr || value == nullptr) return 0;
  HVGeoTIFFTagSet* tags = tagSetOf(tif);
  if (tag == HV_TIFFTAG_GEO_ASCII_PARAMS) {
    // For this tag count is ignored and the text is measured instead, so value must end in NUL.
    // The NUL is stored too: a text of 4 characters gives a tag of count 5.
    const size_t length = std::strlen(static_cast<const char*>(value));
    if (length >= UINT32_MAX) return 0;
    return tags->setTag(tag, HV_TIFF_TYPE_ASCII, static_cast<uint32_t>(length + 1), value) ==
                   HV_STATUS_SUCCESS
               ? 1
               : 0;
  }
  if (count <= 0) return 0;
  uint16_t type = 0;
  if (tag == HV_TIFFTAG_GEO_KEY_DIRECTORY) type = HV_TIFF_TYPE_SHORT;
  if (isDoubleTag(tag)) type = HV_TIFF_TYPE_DOUBLE;
  if (type == 0) return 0;
  return tags->setTag(tag, type, static_cast<uint32_t>(count), value) == HV_STATUS_SUCCESS ? 1 : 0;
}

tagtype_t tagSetTagType(tiff* /*tif*/, unsigned short tag) {
  if (tag == HV_TIFFTAG_GEO_KEY_DIRECTORY) return TYPE_SHORT;
  if (isDoubleTag(tag)) return TYPE_DOUBLE;
  if (tag == HV_TIFFTAG_GEO_ASCII_PARAMS) return TYPE_ASCII;
  return TYPE_UNKNOWN;
}

void setTagSetTIFFMethods(TIFFMethod* methods) {
  if (methods == nullptr) return;
  methods->get = tagSetGetField;
  methods->set = tagSetSetField;
  methods->type = tagSetTagType;
}

GTIF* newGTIFOverTagSet(HVGeoTIFFTagSet& tags) {
  const HVGeoLibrary* geo = nullptr;
  if (geoLibrary(geo) != HV_STATUS_SUCCESS) return nullptr;
  TIFFMethod methods;
  std::memset(&methods, 0, sizeof(methods));
  setTagSetTIFFMethods(&methods);
  return geo->GTIFNewWithMethodsEx(static_cast<void*>(&tags), &methods, quietGeoTIFFErrors,
                                   nullptr);
}

}  // namespace Halvern
