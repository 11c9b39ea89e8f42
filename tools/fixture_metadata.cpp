/*
 * Fills a metadata database with the image size, the georeferencing and one rectangle, then writes
 * it to a memory stream and copies the bytes out. The copy is the last step, so a failing status
 * leaves the output empty.
 */
#include "tools/fixture_metadata.h"

#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/metadata_block.h"
#include "image/scene.h"
#include "support/mem_stream.h"

namespace Halvern {

HVStatus fixtureMetadataBytes(uint32_t width, uint32_t height, const HVGeoCoord& geo,
                              std::vector<uint8_t>& out) {
  out.clear();
  HVMetadataDatabase database;
  HVMetadataAccessor access(&database);
  HV_RETURN_IF_ERROR(access.setWidth(width));
  HV_RETURN_IF_ERROR(access.setHeight(height));
  HV_RETURN_IF_ERROR(geo.writeToMetadata(database));
  // A 400 x 200 image gives 100, 50, 200, 100. A side of 1 would halve to 0, so the extent is held
  // at 1 or more.
  const HVScene centre(width / 4, height / 4, width / 2 > 0 ? width / 2 : 1,
                       height / 2 > 0 ? height / 2 : 1, 1.0);
  HV_RETURN_IF_ERROR(access.writeRectAOI(0, centre, HV_AOI_METHOD_WEIGHT, 2.0));
  HVDynamicMemStream stream;
  HV_RETURN_IF_ERROR(stream.initialize(1024, 1.6f));
  HV_RETURN_IF_ERROR(stream.open());
  HVMetadataBinaryWriter writer(&database, &stream, false);
  HV_RETURN_IF_ERROR(writer.write());
  out.assign(stream.data(), stream.data() + stream.size());
  return HV_STATUS_SUCCESS;
}

}  // namespace Halvern
