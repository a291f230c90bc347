/*
 * Tests the readers of the underlay and dataset sections through read_section, so each message
 * begins with the section's key. Underlay takes its mode as a name or as a one-key table, and its
 * interface keys are read without being checked against that mode. Dataset keeps its two string
 * lists exactly as written. kModes is the list of accepted mode names that ends every unknown-mode
 * message, including the one underlay_mode_from_name gives when called on its own.
 */
#include <gtest/gtest.h>

#include "config/dataset_config.hpp"
#include "config/traffic_fixture.hpp"
#include "config/underlay_config.hpp"

namespace trovane::config {
namespace {

using testing::read_section;

constexpr std::string_view kModes = "one of `disabled`, `host`, `auto_detect`, `interface_name`, `interface_index`";

TEST(UnderlaySection, ReadsModesAndInterfaceKeys) {
  struct Case {
    std::string_view toml;
    UnderlayConfig expected;
  };
  // The positional form fills mode first, then interface_name. A table such as { auto_detect = {}
  // } names the mode by its single key, and interface_index accepts the full u32 range, up to
  // 4294967295.
  const Case cases[] = {
      {"[underlay]\n", UnderlayConfig{}},
      {"underlay = []\n", UnderlayConfig{}},
      {"underlay = [\"interface_name\", \"eth0\"]\n", UnderlayConfig{UnderlayMode::InterfaceName, "eth0", {}}},
      {"[underlay]\nmode = { auto_detect = {} }\n", UnderlayConfig{UnderlayMode::AutoDetect, {}, {}}},
      {"[underlay]\nmode = \"interface_index\"\ninterface_index = 0\n",
       UnderlayConfig{UnderlayMode::InterfaceIndex, {}, 0u}},
      {"[underlay]\ninterface_index = 4294967295\n", UnderlayConfig{UnderlayMode::Disabled, {}, 4294967295u}},
      // Combinations are judged by the loader, not here.
      {"[underlay]\nmode = \"host\"\ninterface_name = \"\"\n", UnderlayConfig{UnderlayMode::Host, "", {}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "underlay", &deserialize_underlay_config);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  EXPECT_EQ(default_underlay_config(), UnderlayConfig{});
  EXPECT_EQ(default_underlay_config().mode, UnderlayMode::Disabled);
}

TEST(UnderlaySection, RefusesBadValues) {
  struct Case {
    std::string_view toml;
    std::string error;
  };
  // Mode names match exactly, with no case folding and no hyphenated form. A table mode needs
  // exactly one key, and that key's value must be an empty table or an empty array. An array mode
  // is refused, and so are interface_index values outside u32 and a bare string in place of the
  // section table.
  const Case cases[] = {
      {"[underlay]\nmode = \"Host\"\n", "underlay.mode: unknown variant `Host`, expected " + std::string(kModes)},
      {"[underlay]\nmode = \"auto-detect\"\n",
       "underlay.mode: unknown variant `auto-detect`, expected " + std::string(kModes)},
      {"[underlay]\nmode = { auto_detect = { x = 1 } }\n", "underlay.mode: expected empty table"},
      {"[underlay]\nmode = { auto_detect = [1] }\n", "underlay.mode: expected empty array"},
      {"[underlay]\nmode = { host = [], disabled = [] }\n", "underlay.mode: wanted exactly 1 element, more than 1 element"},
      {"[underlay]\nmode = [\"host\"]\n", "underlay.mode: wanted string or table"},
      {"[underlay]\ninterface_index = -1\n", "underlay.interface_index: invalid value: integer `-1`, expected u32"},
      {"[underlay]\ninterface_index = 4294967296\n",
       "underlay.interface_index: invalid value: integer `4294967296`, expected u32"},
      {"[underlay]\ninterface_name = 3\n", "underlay.interface_name: invalid type: integer `3`, expected a string"},
      {"[underlay]\ninterface = \"eth0\"\n",
       "underlay: unknown field `interface`, expected one of `mode`, `interface_name`, `interface_index`"},
      {"underlay = \"eth0\"\n", "underlay: invalid type: string \"eth0\", expected struct UnderlayConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "underlay", &deserialize_underlay_config);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
  // Called on its own, the name lookup gives the same message, only without a key path.
  EXPECT_EQ(underlay_mode_from_name("interface_name"), UnderlayMode::InterfaceName);
  EXPECT_EQ(underlay_mode_from_name("Disabled").error().message,
            "unknown variant `Disabled`, expected " + std::string(kModes));
}

TEST(DatasetSection, StoresEntriesExactlyAsWritten) {
  struct Case {
    std::string_view toml;
    DatasetConfig expected;
  };
  // Entries are not trimmed, deduplicated or checked for empty text. The positional form fills
  // geosite first, and each expected record lists geosite before geoip whatever their order in the
  // document.
  const Case cases[] = {
      {"[dataset]\n", DatasetConfig{}},
      {"[dataset]\ngeosite = []\ngeoip = []\n", DatasetConfig{}},
      {"dataset = [[\"a\"]]\n", DatasetConfig{{"a"}, {}}},
      {"[dataset]\ngeoip = [\" cn \", \"\", \"cn\", \"cn\"]\ngeosite = [\"sites.dat\"]\n",
       DatasetConfig{{"sites.dat"}, {" cn ", "", "cn", "cn"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "dataset", &deserialize_dataset_config);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, c.expected);
  }
  EXPECT_EQ(default_dataset_config(), DatasetConfig{});
}

TEST(DatasetSection, RefusesBadValues) {
  struct Case {
    std::string_view toml;
    std::string_view error;
  };
  const Case cases[] = {
      {"[dataset]\ngeoip = \"cn\"\n", "dataset.geoip: invalid type: string \"cn\", expected a sequence"},
      {"[dataset]\ngeosite = [1]\n", "dataset.geosite: invalid type: integer `1`, expected a string"},
      {"[dataset]\ngeosites = []\n", "dataset: unknown field `geosites`, expected `geosite` or `geoip`"},
      {"dataset = 1\n", "dataset: invalid type: integer `1`, expected struct DatasetConfig"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.toml);
    auto read = read_section(c.toml, "dataset", &deserialize_dataset_config);
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error(), c.error);
  }
}

}  // namespace
}  // namespace trovane::config
