#pragma once

// The join-code codec the Admin API issues and decodes codes with: the admin payload mapped to the
// mesh's join-code payload and back, with the errors' display texts.

#include <memory>

#include "admin/server/join_codes.hpp"

namespace trovane::app::join_codes {

std::shared_ptr<const admin::server::JoinCodeCodec> make_admin_join_code_codec();

}  // namespace trovane::app::join_codes
