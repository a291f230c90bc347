/*
 * Reads the dataset section through a two-entry record whose geosite and geoip lists are both
 * defaulted, so either key may be left out; default_dataset_config returns a value-initialised
 * record.
 */
#include "config/dataset_config.hpp"

#include "config/traffic_values.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr record::Record<DatasetConfig, 2> kDatasetRecord{
    "struct DatasetConfig",
    {{
        record::defaulted<&DatasetConfig::geosite, &read_string_list>("geosite"),
        record::defaulted<&DatasetConfig::geoip, &read_string_list>("geoip"),
    }}};

}  // namespace

DatasetConfig default_dataset_config() { return DatasetConfig{}; }

record::Result<DatasetConfig> deserialize_dataset_config(const formats::Value& value) {
  return record::read(kDatasetRecord, value);
}

}  // namespace trovane::config
