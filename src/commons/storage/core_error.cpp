/*
 * Builds the operator-facing line of a CoreError by putting a phrase chosen by its kind before its
 * text.
 */
#include "commons/storage/core_error.hpp"

namespace trovane::commons::storage {

std::string CoreError::message() const {
  switch (kind_) {
    case Kind::ConfigParse:
      return "Config parse failed: " + text_;
    case Kind::ConfigValidation:
      return "Config validation failed: " + text_;
    case Kind::DatasetLoad:
      return "Failed to load dataset: " + text_;
    case Kind::ServiceStart:
      return "Service start failed: " + text_;
    case Kind::TunConfigMissing:
      // This is the only kind whose message ignores the stored text.
      return "TUN config missing";
    case Kind::BootstrapDnsInit:
      return "Bootstrap DNS init failed: " + text_;
    case Kind::OutboundInit:
      return "Outbound init failed: " + text_;
    case Kind::StoragePathResolution:
      return "Storage path resolution failed: " + text_;
  }
  // Reached only for a value outside the enumerators, and gives an empty message.
  return {};
}

}  // namespace trovane::commons::storage
