#include "config/dataset_config.hpp"

#include "formats/record/readers.hpp"
#include "formats/record/record.hpp"

namespace trovane::config {

namespace record = formats::record;

namespace {

constexpr auto read_text_list = &record::read_list<&record::read_string>;

constexpr record::Record<DatasetConfig, 2> kDatasetRecord{
    "struct DatasetConfig",
    {{
        record::defaulted<&DatasetConfig::geosite, read_text_list>("geosite"),
        record::defaulted<&DatasetConfig::geoip, read_text_list>("geoip"),
    }}};

}  // namespace

DatasetConfig default_dataset_config() { return DatasetConfig{}; }

record::Result<DatasetConfig> deserialize_dataset_config(const formats::Value& value) {
  return record::read(kDatasetRecord, value);
}

}  // namespace trovane::config
