#pragma once

// The `dataset` section: the GeoSite and GeoIP datasets whose tags rules refer to as
// "@geosite:<tag>" and "@geoip:<tag>". Entries are stored as written and never interpreted here.

#include <string>
#include <vector>

#include "formats/record/read_error.hpp"
#include "formats/value.hpp"

namespace trovane::config {

struct DatasetConfig {
  std::vector<std::string> geosite;
  std::vector<std::string> geoip;
  friend bool operator==(const DatasetConfig&, const DatasetConfig&) = default;
};

DatasetConfig default_dataset_config();

// A table is read by key, an array by position; anything else expects "struct DatasetConfig".
formats::record::Result<DatasetConfig> deserialize_dataset_config(const formats::Value& value);

}  // namespace trovane::config
