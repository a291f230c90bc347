// Any bytes into every reader of an Admin API request body. None may crash, hang or leak; a body
// that one reader accepts yields a record whose texts are well-formed UTF-8 (the JSON reader
// refuses anything else), and a refusal always carries a message.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "admin/server/request_bodies.hpp"
#include "commons/utf8.hpp"

namespace server = trovane::admin::server;

namespace {

template <class R>
void check(const R& r) {
  if (!r && r.error().empty()) std::abort();
}

void utf8(std::string_view text) {
  if (!trovane::commons::is_valid_utf8(text)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto issue = server::decode_issue_join_request(body);
  check(issue);
  if (issue) {
    if (issue->label) utf8(*issue->label);
    if (issue->trust_mode) utf8(*issue->trust_mode);
    if (issue->roles) {
      for (const auto& role : *issue->roles) utf8(role);
    }
  }
  auto decode = server::decode_decode_join_request(body);
  check(decode);
  if (decode) utf8(decode->join_code);
  for (auto reader : {&server::decode_revoke_token_request, &server::decode_disable_node_request,
                      &server::decode_remove_node_request}) {
    auto reason = reader(body);
    check(reason);
    if (reason && reason->reason) utf8(*reason->reason);
  }
  auto rename = server::decode_rename_node_request(body);
  check(rename);
  if (rename) utf8(rename->node_name);
  return 0;
}
