// libgeotiff's view of an HVGeoTIFFTagSet: the tag access callbacks and a
// handle that reads its keys through them, with libgeotiff's functions from
// image/geo_library.h (no handle, or 0 from get, when it cannot be loaded).
// Kept apart from image/wkt.h, since it needs libgeotiff's own headers.
#pragma once

#include <geotiff.h>

#include "image/wkt.h"

struct tiff;

namespace Halvern {

// libgeotiff's callbacks over a tag set (the `tif` handed to them is the tag
// set). Get: count and a copy of the values in a buffer from libgeotiff's
// allocator, 1; 0 when the tag is absent. Set: stores a GeoKey directory,
// model or parameter tag, 1; 0 for any other tag. Type: libgeotiff's type
// of the tag.
int tagSetGetField(tiff* tif, unsigned short tag, int* count, void* value);
int tagSetSetField(tiff* tif, unsigned short tag, int count, void* value);
tagtype_t tagSetTagType(tiff* tif, unsigned short tag);
void setTagSetTIFFMethods(TIFFMethod* methods);

// A libgeotiff handle that reads its keys from the tag set, made as for a
// TIFF file; null when libgeotiff refuses the tags. The tag set must outlive
// the handle; release it with GTIFFree.
GTIF* newGTIFOverTagSet(HVGeoTIFFTagSet& tags);

}  // namespace Halvern
