// Comparisons of metadata records and databases for the tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "image/metadata.h"

namespace Halvern {

// Whether two records hold the same key, type, shape and values.
::testing::AssertionResult sameRecord(const HVMetadataRecord& a, const HVMetadataRecord& b);

// Same records under the same keys (order aside).
void expectSameDatabase(const HVMetadataDatabase& expected, const HVMetadataDatabase& actual);

// Same records in the same order.
void expectSameDatabaseInOrder(const HVMetadataDatabase& expected,
                               const HVMetadataDatabase& actual);

// The keys of the database's records, in its order.
std::vector<std::string> keysOf(const HVMetadataDatabase& db);

}  // namespace Halvern
