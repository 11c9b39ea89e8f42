// The optimizer's rewrite of a metadata block under a crop: areas of interest
// stored at any magnification land in the cropped image, their other records
// as they were.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "image/geo_coord.h"
#include "image/metadata.h"
#include "image/metadata_access.h"
#include "image/metadata_block.h"
#include "image/scene.h"
#include "optimizer/optimizer_driver.h"
#include "ox3/item.h"
#include "support/stream.h"

namespace Halvern {
namespace {

TEST(MetadataUpdater, ACropAtAReducedLevelMovesEveryAreaInItsOwnPixels) {
  // The input: georeferencing, an area at full size with a method this
  // system does not know, and one at half size.
  HVMetadataDatabase input;
  HVMetadataAccessor in(&input);
  ASSERT_EQ(HVGeoCoord(1000, 2000, 0.5, -0.5, 0, 0, nullptr).writeToMetadata(input),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(in.writeRectAOI(0, HVScene(40, 40, 40, 20, 1.0), HV_AOI_METHOD_SHIFT_OUTER, 0.0),
            HV_STATUS_SUCCESS);
  ASSERT_EQ(in.setStringByKey("IMAGE::AOI::0::METHOD", "feather 3"), HV_STATUS_SUCCESS);
  ASSERT_EQ(in.writeRectAOI(1, HVScene(20, 20, 20, 10, 0.5), HV_AOI_METHOD_WEIGHT, 2.0),
            HV_STATUS_SUCCESS);
  std::unique_ptr<HVStream> block(newMemoryStream());
  HVMetadataBinaryWriter writer(&input, block.get(), false);
  ASSERT_EQ(writer.write(), HV_STATUS_SUCCESS);

  // One level removed and cropped there: the output is these 32 x 32 pixels
  // of the half-size image.
  const HVScene crop(10, 10, 32, 32, 0.5);
  const HVGeoCoord cropGeo = HVGeoCoord(1000, 2000, 0.5, -0.5, 0, 0, nullptr).forScene(crop);
  HVMetadataUpdater updater;
  updater.setCrop(&crop, &cropGeo);
  std::unique_ptr<HVStream> output(newMemoryStream());
  ASSERT_EQ(updater.transform(HVOX3ItemId(HV_OX3_ITEM_ID_METADATA, 0, 1), *block, *output),
            HV_STATUS_SUCCESS);

  ASSERT_EQ(output->seek(0, HV_SEEK_BEGIN), HV_STATUS_SUCCESS);
  HVMetadataDatabase result;
  HVMetadataBinaryReader reader(&result, output.get());
  ASSERT_EQ(reader.read(), HV_STATUS_SUCCESS);
  HVMetadataAccessor out(&result);
  HVScene area;
  int32_t method = 0;
  double weight = 0.0;
  // Full size: the crop is (20, 20, 64, 64) there; the output's pixels are
  // the half-size ones, so the area stands at magnification 2.
  ASSERT_EQ(out.readRectAOI(0, area, method, weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(area, HVScene(20, 20, 40, 20, 2.0));
  const char* text = nullptr;
  ASSERT_EQ(out.getStringByKey("IMAGE::AOI::0::METHOD", text), HV_STATUS_SUCCESS);
  EXPECT_STREQ(text, "feather 3");
  // Half size, as the crop: at 1 in the output, moved by the crop's corner.
  ASSERT_EQ(out.readRectAOI(1, area, method, weight), HV_STATUS_SUCCESS);
  EXPECT_EQ(area, HVScene(10, 10, 20, 10, 1.0));
  EXPECT_EQ(method, HV_AOI_METHOD_WEIGHT);
  EXPECT_EQ(weight, 2.0);
}

}  // namespace
}  // namespace Halvern
