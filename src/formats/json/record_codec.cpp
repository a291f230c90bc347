/*
 * Writes a record's members as JSON by running each key's writer in declaration order, and reports
 * the first key whose value came out invalid.
 */
#include "formats/json/record_codec.hpp"

#include "formats/json/writer.hpp"

namespace trovane::formats::json {

std::optional<std::string_view> write_record_members(std::string& out, const record::RecordDesc& rec,
                                                     const FieldWriter* writers, const void* value, bool after_member) {
  std::optional<std::string_view> invalid;
  bool comma = after_member;
  for (std::size_t i = 0; i < rec.count; ++i) {
    // Marks where this member starts, so an absent member that is omitted can be cut back with its
    // comma and key; comma then stays unchanged for the next member.
    const std::size_t at = out.size();
    if (comma) out.push_back(',');
    write_key(out, rec.fields[i].name);
    switch (writers[i].write(value, out)) {
      case Written::Value: break;
      case Written::Absent:
        if (writers[i].omit_when_absent) {
          out.resize(at);
          continue;
        }
        write_null(out);
        break;
      case Written::Invalid:
        // Only the first invalid key is reported, and writing carries on through the rest.
        if (!invalid) invalid = rec.fields[i].name;
        break;
    }
    comma = true;
  }
  return invalid;
}

}  // namespace trovane::formats::json
