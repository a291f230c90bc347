#include "cli/mesh/mesh_command.hpp"

namespace trovane::cli::mesh {

CommandStatus run_mesh_command(const MeshCommand&, const std::filesystem::path&, const std::optional<std::string>&,
                               commons::LocalUtcOffset) {
  return std::unexpected(not_available_yet("mesh"));
}

}  // namespace trovane::cli::mesh
