#include "mesh_roles_start_support.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <fstream>

#include "admin/server/published_state.hpp"
#include "app/mesh_admin_context.hpp"
#include "app/start.hpp"
#include "commons/crypto/hex.hpp"
#include "commons/storage/managed_file.hpp"
#include "mesh/roles/assembly.hpp"
#include "mesh/wire/signing.hpp"
#include "support/file_contents.hpp"
#include "support/poll.hpp"
#include "support/test_certificate.hpp"

namespace trovane::app::testing {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using trovane::testing::wait_for;

namespace {

// The port of the first line logged with `message`, from its address field `field`.
std::uint16_t logged_port(const trovane::testing::CapturedLog& log, std::string_view message, std::string_view field) {
  const auto lines = log.fields_with_message(message);
  if (lines.empty()) throw std::runtime_error("not logged: " + std::string(message));
  const std::string address = lines.front()[std::string(field)].get<std::string>();
  return static_cast<std::uint16_t>(std::stoul(address.substr(address.rfind(':') + 1)));
}

config::Config server_config(const AssembledRoles& roles, const AssembledRolesOptions& options) {
  config::MeshConfig mesh;
  mesh.enabled = true;
  mesh.node_name = "hub";
  mesh.roles = {"control", "relay"};
  mesh.acl = options.acl;
  mesh.groups = options.groups;
  if (!options.address_pool.empty()) mesh.address_pool = options.address_pool;
  config::MeshControlConfig control;
  control.listen = "127.0.0.1:0";
  control.tls = config::MeshTlsConfig{roles.control_cert.string(), roles.control_key.string()};
  config::MeshJoinToken token;
  token.token = std::string(kJoinToken);
  token.reusable = true;
  token.bind_roles = options.join_token_roles;
  control.join_tokens = {token};
  mesh.control = control;
  config::MeshRelayConfig relay;
  relay.listen = "127.0.0.1:0";
  relay.id = std::string(kRelayId);
  relay.public_endpoint = std::string(kRelayPublicEndpoint);
  relay.tls = config::MeshTlsConfig{roles.relay_cert.string(), roles.relay_key.string()};
  mesh.relay = relay;
  mesh.direct.stun.enabled = true;
  mesh.direct.stun.listen = "127.0.0.1:0";
  config::Config config;
  config.mesh = mesh;
  return config;
}

}  // namespace

AssembledRoles::AssembledRoles(AssembledRolesOptions options) {
  // Distinct certificates, so that a listener serving the other role's would show.
  const auto control_pair = trovane::testing::make_test_certificate();
  trovane::testing::spit(control_cert, control_pair.certificate_pem);
  trovane::testing::spit(control_key, control_pair.private_key_pem);
  const auto relay_pair = trovane::testing::make_test_certificate();
  trovane::testing::spit(relay_cert, relay_pair.certificate_pem);
  trovane::testing::spit(relay_key, relay_pair.private_key_pem);

  const config::Config config = server_config(*this, options);
  instance.paths = commons::storage::StoragePaths{std::nullopt, dir.path(), dir.path() / "state"};
  instance.config->store(config);
  if (auto made = commons::storage::ensure_managed_dir(instance.paths.state_dir); !made) {
    throw std::runtime_error(made.error().message());
  }
  mesh::roles::AssemblyOptions assembly;
  assembly.control_frame_body_limit = options.frame_body_limit;
  auto built = mesh::roles::assemble_mesh_roles(config, instance.paths, clock, assembly);
  if (!built) throw std::runtime_error(built.error().message());
  if (!*built) throw std::runtime_error("the configuration built no mesh");
  instance.mesh = std::move(**built);
  auto started = rt.block_on(start_instance_mesh_roles(instance));
  if (!started) throw std::runtime_error(started.error().message());
  control_port = logged_port(log, "control accept loop bound", "listen");
  relay_port = logged_port(log, "relay accept loop bound", "listen");
  stun_port = logged_port(log, "first-party STUN server started", "local_addr");
  // Nodes join half a second after the start: their sessions' timers (heartbeats, presence checks)
  // then never fall on an instant that a task of the start (push loop, relay maintenance) uses.
  clock->advance(std::chrono::milliseconds(500));
  nodes_thread_ = std::thread([this] { nodes_io_.run(); });
}

AssembledRoles::~AssembledRoles() {
  // The nodes have gone and their sessions end on their own: the roles stop only once they have,
  // so that none is left behind holding its stream. A control session leaves the hub through the
  // hub's event loop, which must still run to see it go.
  if (instance.mesh) {
    const auto control_hub = roles().control->hub;
    const auto relay_hub = roles().relay->hub;
    wait_for([&] { return control_hub->sessions().size() == 0; });
    wait_for([&] { return relay_hub->relay_hub_status().live_sessions == 0; });
  }
  rt.block_on(shutdown_instance(instance));
  nodes_work_.reset();
  nodes_thread_.join();
}

std::shared_ptr<const mesh::identity::NodeIdentity> AssembledRoles::control_identity() const {
  auto loaded = mesh::identity::load_node_identity(instance.paths.state_dir / mesh::identity::kNodeIdentityFileName);
  if (!loaded) throw std::runtime_error(loaded.error().message());
  return *loaded;
}

admin::server::AdminServerState AssembledRoles::admin_state() const {
  auto state = admin::server::new_admin_server_state(std::make_shared<admin::server::AdminPublishedState>(),
                                                     runtime::ShutdownToken(), clock);
  return admin::server::install_admin_mesh_state(std::move(state), build_mesh_admin_context(instance));
}

trovane::testing::ControlTestNodeOptions AssembledRoles::node(std::string name, std::uint32_t seed,
                                                              std::vector<std::string> capabilities) const {
  trovane::testing::ControlTestNodeOptions o;
  o.port = control_port;
  o.node_name = std::move(name);
  o.key_seed = seed;
  o.capabilities = std::move(capabilities);
  return o;
}

JoinedNode AssembledRoles::join(trovane::testing::ControlTestNodeOptions options) {
  JoinedNode out;
  auto connected = ControlTestNode::connect(std::move(options));
  if (!connected) {
    ADD_FAILURE() << "connect: " << connected.error();
    return out;
  }
  std::unique_ptr<ControlTestNode> node = std::move(*connected);
  if (auto challenge = node->hello(); !challenge) {
    ADD_FAILURE() << "hello: " << challenge.error().message();
    return out;
  }
  auto result = node->join(std::string(kJoinToken));
  if (!result) {
    ADD_FAILURE() << "join: " << result.error().message();
    return out;
  }
  out.result = std::move(*result);
  for (;;) {
    auto message = node->next();
    if (!message) {
      ADD_FAILURE() << "before the first relay ticket: " << message.error().message();
      return out;
    }
    if (auto* ticket = std::get_if<wire::RelayTicket>(&message->body)) {
      EXPECT_TRUE(wire::verify_relay_ticket(*ticket, node->control_public_key())) << "signed by the control's key";
      out.ticket = std::move(*ticket);
      out.node = std::move(node);
      return out;
    }
  }
}

std::unique_ptr<RelayTestNode> AssembledRoles::relay_node() {
  return std::make_unique<RelayTestNode>(nodes_io_.get_executor(),
                                         asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), relay_port));
}

std::expected<mesh::relay::CapabilityAck, std::string> AssembledRoles::attach(RelayTestNode& node,
                                                                              wire::RelayTicket ticket) {
  return run([](RelayTestNode& n,
                wire::RelayTicket t) -> asio::awaitable<std::expected<mesh::relay::CapabilityAck, std::string>> {
    auto connected = co_await n.connect();
    if (!connected) co_return std::unexpected("connect: " + connected.error());
    std::vector<std::uint8_t> versions(1, 1);
    co_return co_await n.hello(std::move(versions), std::move(t));
  }(node, std::move(ticket)));
}

std::unique_ptr<RelayTestNode> AssembledRoles::attached(wire::RelayTicket ticket) {
  auto node = relay_node();
  auto answer = attach(*node, std::move(ticket));
  if (!answer) {
    ADD_FAILURE() << "relay hello: " << answer.error();
    return nullptr;
  }
  if (answer->selected_version != std::optional<std::uint8_t>(1)) {
    ADD_FAILURE() << "the relay refused the ticket: " << answer->error.value_or("no version selected");
    return nullptr;
  }
  return node;
}

void AssembledRoles::next_presence_check(std::size_t sessions) {
  // Each task arms its next check one period after the check the clock reaches now.
  const auto following = clock->steady_now() + 2 * kPresenceCheckPeriod;
  const std::size_t before = clock->armed_for(following);
  clock->advance(kPresenceCheckPeriod);
  wait_for([&] { return clock->armed_for(following) >= before + sessions; });
}

std::vector<wire::ControlMessage> heartbeat_round(ControlTestNode& node, std::uint64_t now_unix) {
  std::vector<wire::ControlMessage> before;
  if (auto sent = node.heartbeat(); !sent) {
    ADD_FAILURE() << "heartbeat: " << sent.error();
    return before;
  }
  for (;;) {
    auto message = node.next();
    if (!message) {
      ADD_FAILURE() << "waiting for the heartbeat's liveness update: " << message.error().message();
      return before;
    }
    const auto* update = std::get_if<wire::LivenessUpdate>(&message->body);
    if (update && update->generated_at_unix_seconds == static_cast<std::int64_t>(now_unix)) return before;
    before.push_back(std::move(*message));
  }
}

std::vector<wire::RelayTicket> tickets_in(const std::vector<wire::ControlMessage>& messages) {
  std::vector<wire::RelayTicket> out;
  for (const auto& message : messages) {
    if (const auto* ticket = std::get_if<wire::RelayTicket>(&message.body)) out.push_back(*ticket);
  }
  return out;
}

std::string certificate_sha256(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (file == nullptr) throw std::runtime_error("cannot open " + path.string());
  X509* cert = PEM_read_X509(file, nullptr, nullptr, nullptr);
  std::fclose(file);
  if (cert == nullptr) throw std::runtime_error("no certificate in " + path.string());
  std::array<std::uint8_t, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  X509_digest(cert, EVP_sha256(), digest.data(), &size);
  X509_free(cert);
  return commons::crypto::hex_encode(commons::crypto::ByteView(digest.data(), size));
}

}  // namespace trovane::app::testing
