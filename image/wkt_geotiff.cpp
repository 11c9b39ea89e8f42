#include "image/wkt_geotiff.h"

#include <geo_tiffp.h>

#include <climits>
#include <cstring>

namespace Halvern {
namespace {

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
  const uint64_t bytes = static_cast<uint64_t>(found->count) * tiffTypeSize(found->type);
  if (found->count > static_cast<uint32_t>(INT_MAX) || bytes == 0 ||
      bytes > static_cast<uint64_t>(LONG_MAX)) {
    return 0;
  }
  void* buffer = _GTIFcalloc(static_cast<gsize_t>(bytes));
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
  TIFFMethod methods;
  std::memset(&methods, 0, sizeof(methods));
  setTagSetTIFFMethods(&methods);
  return GTIFNewWithMethodsEx(static_cast<void*>(&tags), &methods, quietGeoTIFFErrors, nullptr);
}

}  // namespace Halvern
