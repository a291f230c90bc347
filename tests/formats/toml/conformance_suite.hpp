#pragma once

// Where the TOML conformance documents kept in this repository are (toml-test/ABOUT.txt).

#include <filesystem>

#include "support/binary.hpp"

namespace trovane::formats::toml {

inline std::filesystem::path conformance_suite_dir() {
  return trovane::testing::source_dir() / "tests" / "formats" / "toml" / "toml-test";
}

}  // namespace trovane::formats::toml
