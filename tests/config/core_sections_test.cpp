/*
 * Tests the readers that turn a parsed TOML value tree into Config and SystemConfig records.
 * Success tests compare whole records, so defaults, empty tables, empty arrays and positional
 * arrays can be shown to read identically. Error tables go through expect_errors. That helper
 * parses each text, runs the reader, and compares the message, the dotted key path and, when
 * given, the source bytes under the error span. Other tests cover enumeration forms, numeric
 * ranges, admin token hashes, the system envelope reader, and records that keep their data after
 * the source is freed.
 */
#include <gtest/gtest.h>

#include <memory>

#include "config/config.hpp"
#include "config/system_config.hpp"
#include "config_text_support.hpp"

namespace trovane::config {
namespace {

using testing::doc;
using testing::doc_without_general;
using testing::ErrorCase;
using testing::expect_errors;
using testing::parse;

// Parses the text and reads the root table in one step. A parse failure is reported by parse and
// yields an empty value.
ReadResult<Config> read_config(const std::string& text) { return visit_config_table(parse(text)); }

// The root keys in reading order. config_field_from_name numbers them from zero, so mesh, the
// thirteenth, is 12.
constexpr std::string_view kRootKeys =
    "one of `version`, `general`, `listeners`, `underlay`, `dns`, `proxy`, `tun`, `dataset`, `timeouts`, "
    "`admin`, `tracing`, `memory_pressure`, `mesh`";
constexpr std::string_view kIpVersions = "one of `dual`, `ipv4`, `ipv6`, `prefer_ipv4`, `prefer_ipv6`";

// Only version, general.log_level, dns and proxy are given. Every optional section reads as
// absent, and every other field takes the default listed.
TEST(ConfigRead, SmallestDocumentTakesEveryDefault) {
  auto r = read_config(doc(""));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->version, 1u);
  EXPECT_EQ(r->general.log_level, "info");
  EXPECT_FALSE(r->general.log_file);
  EXPECT_EQ(r->general.ip_version, IpVersion::Dual);
  EXPECT_EQ(r->listeners, default_listeners_config());
  EXPECT_EQ(r->listeners.admin.bind_addr, "127.0.0.1:9898");
  EXPECT_FALSE(r->listeners.admin.enabled);
  EXPECT_EQ(r->listeners.dns.bind_addr, "127.0.0.1:11223");
  EXPECT_EQ(r->listeners.dns.concurrent_limit, 1024u);
  EXPECT_EQ(r->listeners.dns.max_stream_message_size, 4096u);
  EXPECT_FALSE(r->listeners.dns.rate_limit || r->listeners.dns.dot || r->listeners.dns.doh);
  EXPECT_FALSE(r->listeners.proxy.auth || r->listeners.proxy.http || r->listeners.proxy.socks ||
               r->listeners.proxy.mixed);
  EXPECT_EQ(r->underlay, default_underlay_config());
  EXPECT_EQ(r->dataset, default_dataset_config());
  EXPECT_EQ(r->timeouts.connect_ms, 5000u);
  EXPECT_EQ(r->timeouts.tunnel_idle_secs, 1800u);
  EXPECT_TRUE(r->tracing.enabled);
  EXPECT_FALSE(r->tracing.mode);
  EXPECT_EQ(r->tracing.capacity, 5000u);
  EXPECT_EQ(r->tracing.history_capacity, 0u);
  EXPECT_EQ(r->tracing.websocket.flush_interval_ms, 100u);
  EXPECT_EQ(r->tracing.websocket.max_batch_size, 50u);
  // The aggregate order is warning, critical and emergency bytes, then check_interval_ms, as the
  // positional row below also shows.
  EXPECT_EQ(r->memory_pressure, (MemoryPressureConfig{0, 0, 0, 5000}));
  EXPECT_FALSE(r->tun);
  EXPECT_FALSE(r->admin);
  EXPECT_FALSE(r->mesh);
}

// An empty table takes the default for every field, so it gives the same record as leaving the
// section out.
TEST(ConfigRead, EmptySectionsEqualAbsentOnes) {
  auto empty = read_config(doc(R"(
[listeners]
[listeners.dns]
[listeners.proxy]
[listeners.admin]
[timeouts]
[tracing]
[tracing.websocket]
[memory_pressure]
[underlay]
[dataset]
)"));
  ASSERT_TRUE(empty) << empty.error().message;
  auto absent = read_config(doc(""));
  ASSERT_TRUE(absent);
  EXPECT_EQ(*empty, *absent);

  // An empty array is the positional form with no elements, so every field again takes its
  // default.
  auto arrays = read_config(doc("listeners = []\ntimeouts = []\ntracing = []\nmemory_pressure = []\n"));
  ASSERT_TRUE(arrays) << arrays.error().message;
  EXPECT_EQ(*arrays, *absent);
}

// Record equality does not depend on where a table appears in the text.
TEST(ConfigRead, SectionOrderDoesNotChangeTheRecord) {
  auto a = read_config(R"(
version = 1
dns = {}
proxy = {}
[timeouts]
connect_ms = 7
[general]
log_level = "debug"
)");
  auto b = read_config(R"(
proxy = {}
version = 1
dns = {}
[general]
log_level = "debug"
[timeouts]
connect_ms = 7
)");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(*a, *b);
}

// A short positional array fills only its leading fields. Empty strings are accepted for log_level
// and auth. A socket address text is not checked at this stage. A concurrent_limit of 0 is
// allowed. Both ip_version and tracing.mode accept the single-key table form.
TEST(ConfigRead, ReadsGivenValuesInEveryForm) {
  auto r = read_config(doc_without_general(R"(
timeouts = [250]
memory_pressure = [1, 2]
[general]
log_level = ""
log_file = "/var/log/t.log"
[general.ip_version]
ipv4 = {}
[listeners]
dns = [true]
[listeners.admin]
enabled = true
[listeners.proxy.socks]
enabled = true
bind_addr = "not an address"
[listeners.proxy.http]
bind_addr = "127.0.0.1:1"
concurrent_limit = 0
[listeners.proxy.auth]
username = ""
password = ""
[tracing]
mode = { always = {} }
capacity = 0
websocket = [250]
)"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->general.log_level, "");
  EXPECT_EQ(r->general.log_file, "/var/log/t.log");
  EXPECT_EQ(r->general.ip_version, IpVersion::Ipv4);
  EXPECT_EQ(r->timeouts.connect_ms, 250u);
  EXPECT_EQ(r->timeouts.tunnel_idle_secs, 1800u);
  EXPECT_EQ(r->memory_pressure, (MemoryPressureConfig{1, 2, 0, 5000}));
  EXPECT_TRUE(r->listeners.dns.enabled);
  EXPECT_EQ(r->listeners.dns.bind_addr, "127.0.0.1:11223");
  EXPECT_TRUE(r->listeners.admin.enabled);
  EXPECT_EQ(r->listeners.admin.bind_addr, "127.0.0.1:9898");
  ASSERT_TRUE(r->listeners.proxy.socks);
  EXPECT_EQ(r->listeners.proxy.socks->bind_addr, "not an address");
  // The proxy listener's concurrent_limit defaults to 512 when not given.
  EXPECT_EQ(r->listeners.proxy.socks->concurrent_limit, 512u);
  ASSERT_TRUE(r->listeners.proxy.http);
  EXPECT_EQ(r->listeners.proxy.http->concurrent_limit, 0u);
  EXPECT_FALSE(r->listeners.proxy.mixed);
  ASSERT_TRUE(r->listeners.proxy.auth);
  EXPECT_EQ(r->tracing.mode, TracingMode::Always);
  EXPECT_EQ(r->tracing.capacity, 0u);
  EXPECT_EQ(r->tracing.websocket.flush_interval_ms, 250u);
  EXPECT_EQ(r->tracing.websocket.max_batch_size, 50u);
}

// An enumeration can be a bare string, or a one-key table whose value is an empty table or an
// empty array.
TEST(ConfigRead, IpVersionAcceptsEveryEnumerationForm) {
  for (std::string_view form : {R"(ip_version = "prefer_ipv6")", R"(ip_version = { prefer_ipv6 = {} })",
                                R"(ip_version = { prefer_ipv6 = [] })"}) {
    SCOPED_TRACE(form);
    auto r = read_config(doc_without_general("[general]\nlog_level = \"x\"\n" + std::string(form) + "\n"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->general.ip_version, IpVersion::PreferIpv6);
  }
  // A one-element positional general fills log_level, and log_file and ip_version take their
  // defaults.
  auto positional = read_config(doc_without_general("general = [\"debug\"]\n"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_EQ(positional->general.log_level, "debug");
  EXPECT_FALSE(positional->general.log_file);
  EXPECT_EQ(positional->general.ip_version, IpVersion::Dual);
}

// The positional form reads element k as key k and fills what the array lacks exactly as an
// absent key: each array must give the same record as the table written beside it.
TEST(ConfigRead, PositionalFormsEqualTheirTableForms) {
  // Extra trailing elements are ignored: timeouts takes three and uses two, and the acl entry's
  // fifth element is dropped. An empty array in the control form matches the default empty
  // join_tokens.
  struct Case {
    std::string positional;
    std::string table;
  };
  const Case cases[] = {
      {"timeouts = [1, 2, 3]\n", "[timeouts]\nconnect_ms = 1\ntunnel_idle_secs = 2\n"},
      {"tracing = [false]\n", "[tracing]\nenabled = false\n"},
      {"tracing = [true, \"on-subscribe\", 1, 2, [7]]\n",
       "[tracing]\nmode = \"on-subscribe\"\ncapacity = 1\nhistory_capacity = 2\nwebsocket = { flush_interval_ms = 7 }\n"},
      {"memory_pressure = [1, 2, 3, 4, 5]\n",
       "[memory_pressure]\nwarning_bytes = 1\ncritical_bytes = 2\nemergency_bytes = 3\ncheck_interval_ms = 4\n"},
      {"[listeners]\nproxy = [[\"u\", \"p\"], [true, \"a:1\"]]\n",
       "[listeners.proxy.auth]\nusername = \"u\"\npassword = \"p\"\n[listeners.proxy.http]\nenabled = true\n"
       "bind_addr = \"a:1\"\n"},
      {"[listeners]\nadmin = [true]\n", "[listeners.admin]\nenabled = true\n"},
      {"[listeners.dns]\nrate_limit = [5, 6]\n", "[listeners.dns.rate_limit]\nmax_requests = 5\nwindow_ms = 6\n"},
      {"admin = [1, 2, 3, [\"bearer\", \"blake3:" + std::string(64, 'f') + "\"], [true], [9]]\n",
       "[admin]\nrequest_body_limit_bytes = 1\nrate_limit_per_minute = 2\nmax_join_code_ttl_secs = 3\n"
       "[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"blake3:" + std::string(64, 'f') + "\"\n"
       "[admin.probes]\npublic_livez = true\n[admin.metrics_live]\ninterval_ms = 9\n"},
      {"[mesh]\ndirect = [false]\n", "[mesh.direct]\nkeep_discovery_warm = false\n"},
      {"[mesh]\ncontrol = [\"c\", \"s\", [], { cert_path = \"a\", key_path = \"b\" }]\n",
       "[mesh.control]\nlisten = \"c\"\nstate_path = \"s\"\n[mesh.control.tls]\ncert_path = \"a\"\nkey_path = \"b\"\n"},
      {"[mesh]\nacl = [[[\"a\"], [\"b\"], \"gw\", [\"tcp\"], \"ignored\"]]\n",
       "[[mesh.acl]]\nfrom = [\"a\"]\nto = [\"b\"]\nvia = \"gw\"\nprotocol = [\"tcp\"]\n"},
      {"[mesh.control]\nlisten = \"c\"\njoin_tokens = [[\"t\", true, 3]]\n",
       "[mesh.control]\nlisten = \"c\"\n[[mesh.control.join_tokens]]\ntoken = \"t\"\nreusable = true\nmax_uses = 3\n"},
  };
  // Every row must both match its table form and differ from the empty document, so a row that
  // reads nothing cannot pass.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.positional);
    auto positional = read_config(doc(c.positional));
    ASSERT_TRUE(positional) << positional.error().message;
    auto table = read_config(doc(c.table));
    ASSERT_TRUE(table) << table.error().message;
    EXPECT_EQ(*positional, *table);
    EXPECT_NE(*positional, *read_config(doc("")));  // the case reads something
  }
}

// max_requests accepts the full u32 range, and max_entries defaults to 10000 when absent. An empty
// doh path is kept as given, while a positional doh without a path takes "/dns-query".
TEST(ConfigRead, DnsListenerTablesReadTheirOptionalParts) {
  auto r = read_config(doc(R"(
[listeners.dns]
concurrent_limit = 0
[listeners.dns.rate_limit]
max_requests = 4294967295
window_ms = 1000
[listeners.dns.dot]
enabled = false
bind_addr = "x"
cert_path = "c"
key_path = "k"
[listeners.dns.doh]
bind_addr = "a"
cert_path = "c"
key_path = "k"
path = ""
)"));
  ASSERT_TRUE(r) << r.error().message;
  const auto& dns = r->listeners.dns;
  EXPECT_EQ(dns.concurrent_limit, 0u);
  ASSERT_TRUE(dns.rate_limit);
  EXPECT_EQ(dns.rate_limit->max_requests, 4294967295u);
  EXPECT_EQ(dns.rate_limit->max_entries, 10000u);
  ASSERT_TRUE(dns.dot);  // present and disabled differs from absent
  EXPECT_FALSE(dns.dot->enabled);
  ASSERT_TRUE(dns.doh);
  EXPECT_EQ(dns.doh->path, "");

  auto doh = read_config(doc("[listeners.dns]\ndoh = [true, \"a\", \"c\", \"k\"]\n"));
  ASSERT_TRUE(doh) << doh.error().message;
  EXPECT_EQ(doh->listeners.dns.doh->path, "/dns-query");
}

// Only the first fault is reported. The root document's key path is empty. Missing root fields are
// reported in root-key order, so general before dns. A TOML datetime reaches the reader as a map
// with a private key, which explains the `$__toml_private_datetime` and "map" texts. Ranges follow
// the Rust-style integer names in the messages, and `system` is unknown here because another
// reader owns it.
TEST(ConfigRead, RefusesWithTheFirstFaultAndItsKeyPath) {
  std::vector<ErrorCase> cases = {
      // The root document.
      {"version = 1\ngeneral = { log_level = \"x\" }\n", "missing field `dns`", ""},
      {"version = 1\nproxy = {}\n", "missing field `general`", ""},
      {doc("dns_servers = []\n"), std::string("unknown field `dns_servers`, expected ").append(kRootKeys), "",
       "dns_servers"},
      {doc("[system]\n"), std::string("unknown field `system`, expected ").append(kRootKeys), ""},
      {doc_without_general("general = \"info\"\n"),
       "invalid type: string \"info\", expected struct GeneralConfig", "general", "\"info\""},
      {doc("timeouts = 5\nbogus = 1\n"), "invalid type: integer `5`, expected struct TimeoutConfig", "timeouts"},
      {doc_without_general("bogus = 1\n"), std::string("unknown field `bogus`, expected ").append(kRootKeys), ""},
      {"version = \"1\"\ngeneral = { log_level = \"x\" }\ndns = {}\nproxy = {}\n",
       "invalid type: string \"1\", expected u32", "version"},
      {"version = 4294967296\n", "invalid value: integer `4294967296`, expected u32", "version"},
      // A quoted key carrying control bytes is echoed escaped, never raw.
      {doc("\"bad\\u001b]0;x\\u0007key\" = 1\n"),
       std::string("unknown field `bad\\u{1b}]0;x\\u{7}key`, expected ").append(kRootKeys), ""},
      // general
      {doc_without_general("[general]\nlog_level = \"x\"\ncolour = 1\n"),
       "unknown field `colour`, expected one of `log_level`, `log_file`, `ip_version`", "general"},
      {doc_without_general("[general]\nlog_file = \"f\"\nip_version = \"dual\"\n"), "missing field `log_level`",
       "general", "[general]"},
      {doc_without_general("[general]\ncolour = 1\n"),
       "unknown field `colour`, expected one of `log_level`, `log_file`, `ip_version`", "general"},
      {doc_without_general("[general]\nlog_level = 3\n"), "invalid type: integer `3`, expected a string",
       "general.log_level", "3"},
      {doc_without_general("[general]\nlog_level = \"x\"\nlog_file = false\n"),
       "invalid type: boolean `false`, expected a string", "general.log_file"},
      {doc_without_general("[general]\nlog_level = 1979-05-27T07:32:00Z\n"),
       "invalid type: map, expected a string", "general.log_level"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = \"both\"\n"),
       std::string("unknown variant `both`, expected ").append(kIpVersions), "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = \"IPv4\"\n"),
       std::string("unknown variant `IPv4`, expected ").append(kIpVersions), "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = 4\n"), "wanted string or table",
       "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = {}\n"),
       "wanted exactly 1 element, found 0 elements", "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = { ipv4 = {}, ipv6 = {} }\n"),
       "wanted exactly 1 element, more than 1 element", "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = { ipv4 = 1 }\n"),
       "expected table, found integer", "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = { ipv4 = [1] }\n"), "expected empty array",
       "general.ip_version"},
      {doc_without_general("[general]\nlog_level = \"x\"\nip_version = { ipv4 = { a = 1 } }\n"),
       "expected empty table", "general.ip_version"},
      {doc_without_general("general = 5\n"), "invalid type: integer `5`, expected struct GeneralConfig", "general"},
      {doc_without_general("general = []\n"), "invalid length 0, expected struct GeneralConfig with 3 elements",
       "general"},
      // timeouts
      {doc("[timeouts]\nconnect = 5\n"), "unknown field `connect`, expected `connect_ms` or `tunnel_idle_secs`",
       "timeouts", "connect"},
      {doc("[timeouts]\nidle_secs = 5\n"), "unknown field `idle_secs`, expected `connect_ms` or `tunnel_idle_secs`",
       "timeouts"},
      {doc("[timeouts]\nconnect_ms = true\n"), "invalid type: boolean `true`, expected u64", "timeouts.connect_ms"},
      {doc("[timeouts]\nconnect_ms = -1\n"), "invalid value: integer `-1`, expected u64", "timeouts.connect_ms"},
      {doc("[timeouts]\nconnect_ms = 1.5\n"), "invalid type: floating point `1.5`, expected u64",
       "timeouts.connect_ms"},
      {doc("[timeouts]\nconnect_ms = \"5s\"\n"), "invalid type: string \"5s\", expected u64", "timeouts.connect_ms"},
      {doc("[timeouts]\ntunnel_idle_secs = -5\n"), "invalid value: integer `-5`, expected u64",
       "timeouts.tunnel_idle_secs"},
      {doc("timeouts = 1979-05-27T07:32:00Z\n"),
       "unknown field `$__toml_private_datetime`, expected `connect_ms` or `tunnel_idle_secs`", "timeouts"},
      // listeners
      {doc("[listeners]\nadmn = {}\n"), "unknown field `admn`, expected one of `dns`, `proxy`, `admin`",
       "listeners"},
      {doc("[listeners.admin]\nport = 9898\n"), "unknown field `port`, expected `enabled` or `bind_addr`",
       "listeners.admin"},
      {doc("[listeners.admin]\nbind_addr = 9898\n"), "invalid type: integer `9898`, expected a string",
       "listeners.admin.bind_addr", "9898"},
      {doc("[listeners.admin]\nenabled = \"yes\"\n"), "invalid type: string \"yes\", expected a boolean",
       "listeners.admin.enabled"},
      {doc("listeners = \"x\"\n"), "invalid type: string \"x\", expected struct ListenersConfig", "listeners"},
      {doc("[listeners.dns]\ntls = 1\n"),
       "unknown field `tls`, expected one of `enabled`, `bind_addr`, `concurrent_limit`, "
       "`max_stream_message_size`, `rate_limit`, `dot`, `doh`",
       "listeners.dns"},
      {doc("[listeners.dns]\nconcurrent_limit = -1\n"), "invalid value: integer `-1`, expected usize",
       "listeners.dns.concurrent_limit"},
      {doc("[listeners.dns.rate_limit]\n"), "missing field `max_requests`", "listeners.dns.rate_limit"},
      {doc("[listeners.dns.rate_limit]\nmax_requests = 1\n"), "missing field `window_ms`",
       "listeners.dns.rate_limit"},
      {doc("[listeners.dns.rate_limit]\nmax_requests = 4294967296\nwindow_ms = 1\n"),
       "invalid value: integer `4294967296`, expected u32", "listeners.dns.rate_limit.max_requests"},
      {doc("[listeners.dns.rate_limit]\nenabled = true\n"),
       "unknown field `enabled`, expected one of `max_requests`, `window_ms`, `max_entries`",
       "listeners.dns.rate_limit"},
      {doc("[listeners.dns]\nrate_limit = []\n"),
       "invalid length 0, expected struct DnsListenerRateLimitConfig with 3 elements", "listeners.dns.rate_limit"},
      {doc("[listeners.dns]\nrate_limit = [1]\n"),
       "invalid length 1, expected struct DnsListenerRateLimitConfig with 3 elements", "listeners.dns.rate_limit"},
      {doc("[listeners.dns.dot]\nenabled = true\n"), "missing field `bind_addr`", "listeners.dns.dot"},
      {doc("[listeners.dns.dot]\nbind_addr = \"a\"\nkey_path = \"k\"\n"), "missing field `cert_path`",
       "listeners.dns.dot"},
      {doc("[listeners.dns]\ndot = []\n"), "invalid length 1, expected struct DnsTlsListenerConfig with 4 elements",
       "listeners.dns.dot"},
      {doc("[listeners.dns]\ndot = [true, \"a\"]\n"),
       "invalid length 2, expected struct DnsTlsListenerConfig with 4 elements", "listeners.dns.dot"},
      {doc("[listeners.dns]\ndot = \"x\"\n"), "invalid type: string \"x\", expected struct DnsTlsListenerConfig",
       "listeners.dns.dot"},
      {doc("[listeners.dns]\ndoh = [true, \"a\", \"c\"]\n"),
       "invalid length 3, expected struct DnsDohListenerConfig with 5 elements", "listeners.dns.doh"},
      {doc("[listeners.proxy]\nhttps = {}\n"), "unknown field `https`, expected one of `auth`, `http`, `socks`, `mixed`",
       "listeners.proxy"},
      {doc("[listeners.proxy.http]\nenabled = true\n"), "missing field `bind_addr`", "listeners.proxy.http"},
      {doc("[listeners.proxy.mixed]\nport = 1\n"),
       "unknown field `port`, expected one of `enabled`, `bind_addr`, `concurrent_limit`", "listeners.proxy.mixed"},
      {doc("[listeners.proxy.socks]\nbind_addr = \"a\"\nconcurrent_limit = -1\n"),
       "invalid value: integer `-1`, expected usize", "listeners.proxy.socks.concurrent_limit"},
      {doc("[listeners.proxy.auth]\n"), "missing field `username`", "listeners.proxy.auth"},
      {doc("[listeners.proxy.auth]\nusername = \"u\"\n"), "missing field `password`", "listeners.proxy.auth"},
      {doc("[listeners.proxy]\nhttp = []\n"),
       "invalid length 1, expected struct ProxyTcpListenerConfig with 3 elements", "listeners.proxy.http"},
      {doc("[listeners.proxy]\nauth = [\"u\"]\n"), "invalid length 1, expected struct ProxyAuthConfig with 2 elements",
       "listeners.proxy.auth"},
      // tracing and memory_pressure
      {doc("[tracing]\nmode = \"on_subscribe\"\n"),
       "unknown variant `on_subscribe`, expected one of `off`, `on-subscribe`, `always`", "tracing.mode"},
      {doc("[tracing]\nmode = 1\n"), "wanted string or table", "tracing.mode"},
      {doc("[tracing]\ncapacity = -1\n"), "invalid value: integer `-1`, expected usize", "tracing.capacity"},
      {doc("[tracing]\nenabled = 1\n"), "invalid type: integer `1`, expected a boolean", "tracing.enabled"},
      {doc("[tracing]\nsampling = 1\n"),
       "unknown field `sampling`, expected one of `enabled`, `mode`, `capacity`, `history_capacity`, `websocket`",
       "tracing"},
      {doc("[tracing.websocket]\nflush_interval = 1\n"),
       "unknown field `flush_interval`, expected `flush_interval_ms` or `max_batch_size`", "tracing.websocket"},
      {doc("[tracing]\nwebsocket = 1\n"), "invalid type: integer `1`, expected struct TracingWebSocketConfig",
       "tracing.websocket"},
      {doc("[memory_pressure]\ncheck_interval = 1\n"),
       "unknown field `check_interval`, expected one of `warning_bytes`, `critical_bytes`, `emergency_bytes`, "
       "`check_interval_ms`",
       "memory_pressure"},
      {doc("[memory_pressure]\nwarning_bytes = -1\n"), "invalid value: integer `-1`, expected u64",
       "memory_pressure.warning_bytes"},
  };
  // Each case is parsed from its own text and read with the root reader.
  expect_errors(cases, [](const formats::Value& top) { return visit_config_table(top); });
}

// Name lookup is case-sensitive: "Mesh" fails with the same expected-keys list that the root
// reader uses.
TEST(ConfigRead, RootFieldFromNameListsThirteenKeys) {
  EXPECT_EQ(config_field_from_name("mesh"), 12u);
  auto r = config_field_from_name("Mesh");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, std::string("unknown field `Mesh`, expected ").append(kRootKeys));
}

// Uppercase hex digits in the payload are accepted.
constexpr std::string_view kValidHash = "blake3:00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

// An absent admin section reads as none. Both an empty table and an empty array give a present
// section with every default.
TEST(AdminRead, ReadsTheSectionWithDefaultsAndTheTokenHash) {
  auto absent = read_config(doc(""));
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->admin);

  for (std::string_view form : {"[admin]\n", "admin = []\n"}) {
    SCOPED_TRACE(form);
    auto r = read_config(doc(form));
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->admin);
    EXPECT_EQ(r->admin->request_body_limit_bytes, 65536u);
    EXPECT_EQ(r->admin->rate_limit_per_minute, 120u);
    EXPECT_EQ(r->admin->max_join_code_ttl_secs, 604800u);
    EXPECT_FALSE(r->admin->auth);
    EXPECT_FALSE(r->admin->probes.public_livez || r->admin->probes.public_readyz);
    EXPECT_EQ(r->admin->metrics_live.interval_ms, 1000u);
  }

  auto r = read_config(doc(std::string(R"(
[admin]
request_body_limit_bytes = 0
rate_limit_per_minute = 4294967295
[admin.auth]
mode = { bearer = {} }
token_hash = ")") + std::string(kValidHash) + R"("
[admin.probes]
public_readyz = true
[admin.metrics_live]
interval_ms = 0
)"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->admin->request_body_limit_bytes, 0u);
  EXPECT_EQ(r->admin->rate_limit_per_minute, 4294967295u);
  ASSERT_TRUE(r->admin->auth);
  // The 64 hex digits decode in pairs into 32 bytes, so "00" becomes byte 0 and the final "FF"
  // becomes byte 31.
  EXPECT_EQ(r->admin->auth->token_hash[0], 0x00);
  EXPECT_EQ(r->admin->auth->token_hash[1], 0x11);
  EXPECT_EQ(r->admin->auth->token_hash[31], 0xff);
  EXPECT_FALSE(r->admin->probes.public_livez);
  EXPECT_TRUE(r->admin->probes.public_readyz);
  EXPECT_EQ(r->admin->metrics_live.interval_ms, 0u);
}

TEST(AdminRead, TokenHashCaseOfDigitsDoesNotMatter) {
  const std::string digits = "0a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f9";
  std::string upper = digits;
  std::string mixed = digits;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    upper[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(digits[i])));
    // Odd positions take the uppercase digit, giving mixed case for the same value.
    if (i % 2) mixed[i] = upper[i];
  }
  auto lower_hash = parse_admin_token_hash_text("blake3:" + digits);
  ASSERT_TRUE(lower_hash);
  EXPECT_EQ(parse_admin_token_hash_text("blake3:" + upper), lower_hash);
  EXPECT_EQ(parse_admin_token_hash_text("blake3:" + mixed), lower_hash);
}

TEST(AdminRead, RefusesBadAuthTablesAndTokenHashes) {
  const std::string d63(63, 'a');
  const std::string d64(64, 'a');
  auto with_hash = [](std::string hash) {
    return doc("[admin.auth]\nmode = \"bearer\"\ntoken_hash = \"" + hash + "\"\n");
  };
  const std::string prefix = "admin.auth.token_hash must start with `blake3:`";
  const std::string non_hex = "admin.auth.token_hash contains non-hex characters";
  std::vector<ErrorCase> cases = {
      {doc("[admin]\nrate_limit_per_minute = 4294967296\n"), "invalid value: integer `4294967296`, expected u32",
       "admin.rate_limit_per_minute"},
      {doc("[admin]\nrate_limit_per_minute = -1\n"), "invalid value: integer `-1`, expected u32",
       "admin.rate_limit_per_minute"},
      {doc("[admin]\nrequest_body_limit = 1\n"),
       "unknown field `request_body_limit`, expected one of `request_body_limit_bytes`, `rate_limit_per_minute`, "
       "`max_join_code_ttl_secs`, `auth`, `probes`, `metrics_live`",
       "admin"},
      {doc("admin = 1\n"), "invalid type: integer `1`, expected struct AdminConfig", "admin"},
      {doc("[admin.auth]\n"), "missing field `mode`", "admin.auth"},
      {doc("[admin.auth]\nmode = \"bearer\"\n"), "missing field `token_hash`", "admin.auth"},
      {doc("[admin.auth]\nmode = \"Bearer\"\n"), "unknown variant `Bearer`, expected `bearer`", "admin.auth.mode"},
      {doc("[admin.auth]\ntoken_hsh = \"x\"\n"), "unknown field `token_hsh`, expected `mode` or `token_hash`",
       "admin.auth"},
      {doc("[admin]\nauth = [\"bearer\"]\n"), "invalid length 1, expected struct AdminAuthConfig with 2 elements",
       "admin.auth"},
      {doc("[admin]\nauth = []\n"), "invalid length 0, expected struct AdminAuthConfig with 2 elements", "admin.auth"},
      {doc("[admin.auth]\nmode = \"bearer\"\ntoken_hash = 1\n"), "invalid type: integer `1`, expected a string",
       "admin.auth.token_hash"},
      {doc("[admin.auth]\nmode = \"bearer\"\ntoken_hash = true\n"), "invalid type: boolean `true`, expected a string",
       "admin.auth.token_hash"},
      {with_hash("BLAKE3:" + d64), prefix, "admin.auth.token_hash", "\"BLAKE3:" + d64 + "\""},
      {with_hash("blake"), prefix, "admin.auth.token_hash"},
      {with_hash(d64), prefix, "admin.auth.token_hash"},
      {with_hash(" blake3:" + d64), prefix, "admin.auth.token_hash"},
      {with_hash("blake3:" + d63), "admin.auth.token_hash hex payload must be exactly 64 chars, got 63",
       "admin.auth.token_hash"},
      {with_hash("blake3:" + d64 + "a"), "admin.auth.token_hash hex payload must be exactly 64 chars, got 65",
       "admin.auth.token_hash"},
      {with_hash("blake3:" + d64 + " "), "admin.auth.token_hash hex payload must be exactly 64 chars, got 65",
       "admin.auth.token_hash"},
      {with_hash("blake3:"), "admin.auth.token_hash hex payload must be exactly 64 chars, got 0",
       "admin.auth.token_hash"},
      {with_hash("blake3:" + d63 + "\u00e9"), "admin.auth.token_hash hex payload must be exactly 64 chars, got 65",
       "admin.auth.token_hash"},
      {with_hash("blake3:" + std::string(62, 'a') + "\u00e9"), non_hex, "admin.auth.token_hash"},
      {with_hash("blake3:g" + d63), non_hex, "admin.auth.token_hash"},
      {with_hash("blake3:" + d63 + "g"), non_hex, "admin.auth.token_hash"},
      {with_hash("blake3:" + std::string(31, 'a') + "G" + std::string(32, 'a')), non_hex, "admin.auth.token_hash"},
      {doc("[admin.probes]\npublic_livez = 1\n"), "invalid type: integer `1`, expected a boolean",
       "admin.probes.public_livez"},
      {doc("[admin.metrics_live]\ninterval = 1\n"), "unknown field `interval`, expected `interval_ms`",
       "admin.metrics_live"},
  };
  expect_errors(cases, [](const formats::Value& top) { return visit_config_table(top); });
}

// Expected-keys list of the system.network table.
constexpr std::string_view kSettingsKeys =
    "one of `apply_on_start`, `targets`, `dns_server`, `mixed_proxy`, `proxy_exceptions`, "
    "`proxy_exceptions_mode`";

// The envelope reader reads only `system` and ignores every other top-level key, even invalid mesh
// contents and a bare date. An empty or absent system section gives the default settings.
TEST(SystemRead, EnvelopeSkipsEveryOtherTopLevelKey) {
  for (std::string_view text : {"", "[system]\n", "[system.network]\n", "system = []\n"}) {
    SCOPED_TRACE(text);
    auto r = visit_system_envelope_table(
        parse("unknown_key = 1979-05-27\n" + doc(text) + "[mesh]\nbogus = [1, {}]\n"));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->system.network, default_system_settings_config());
    EXPECT_FALSE(r->system.network.apply_on_start);
    EXPECT_TRUE(r->system.network.targets.empty());
    EXPECT_FALSE(r->system.network.dns_server || r->system.network.mixed_proxy ||
                 r->system.network.proxy_exceptions || r->system.network.proxy_exceptions_mode);
  }
}

// dns_server is a bare IP and mixed_proxy is a socket address, with IPv6 in brackets. An empty
// proxy_exceptions list is present, not none.
TEST(SystemRead, ReadsAddressesAndTheExceptionsMode) {
  auto r = visit_system_envelope_table(parse(R"(
[system.network]
apply_on_start = true
targets = ["Wi-Fi"]
dns_server = "2001:db8::53"
mixed_proxy = "[::1]:0"
proxy_exceptions = []
proxy_exceptions_mode = { replace = {} }
)"));
  ASSERT_TRUE(r) << r.error().message;
  const auto& n = r->system.network;
  EXPECT_TRUE(n.apply_on_start);
  EXPECT_EQ(n.targets, std::vector<std::string>{"Wi-Fi"});
  ASSERT_TRUE(n.dns_server);
  EXPECT_EQ(n.dns_server->to_string(), "2001:db8::53");
  ASSERT_TRUE(n.mixed_proxy);
  EXPECT_EQ(n.mixed_proxy->to_string(), "[::1]:0");
  ASSERT_TRUE(n.proxy_exceptions);  // given empty: present, not none
  EXPECT_TRUE(n.proxy_exceptions->empty());
  EXPECT_EQ(n.proxy_exceptions_mode, ProxyExceptionsMode::Replace);

  auto v4 = visit_system_envelope_table(
      parse("[system.network]\ndns_server = \"192.0.2.53\"\nmixed_proxy = \"127.0.0.1:8000\"\n"));
  ASSERT_TRUE(v4) << v4.error().message;
  EXPECT_EQ(v4->system.network.dns_server->to_string(), "192.0.2.53");
  EXPECT_EQ(v4->system.network.mixed_proxy->port, 8000);

  // A one-element positional network sets apply_on_start only, so proxy_exceptions stays absent.
  auto positional = visit_system_envelope_table(parse("[system]\nnetwork = [true]\n"));
  ASSERT_TRUE(positional) << positional.error().message;
  EXPECT_TRUE(positional->system.network.apply_on_start);
  EXPECT_FALSE(positional->system.network.proxy_exceptions);
}

TEST(SystemRead, RefusesBadSettings) {
  // dns_server must be a bare IP address, without a port or a host name. mixed_proxy needs a
  // numeric host, a port no greater than 65535 and brackets around IPv6. A type error is reported
  // before any syntax check.
  std::vector<ErrorCase> cases = {
      {"[system]\nproxy = 1\n", "unknown field `proxy`, expected `network`", "system"},
      {"[system.network]\ndns = 1\n", std::string("unknown field `dns`, expected ").append(kSettingsKeys),
       "system.network"},
      {"system = 5\n", "invalid type: integer `5`, expected struct SystemConfig", "system"},
      {"[system]\nnetwork = \"x\"\n", "invalid type: string \"x\", expected struct SystemSettingsConfig",
       "system.network"},
      {"[system.network]\ndns_server = \"dns.example\"\n", "invalid IP address syntax", "system.network.dns_server",
       "\"dns.example\""},
      {"[system.network]\ndns_server = \"192.0.2.53:53\"\n", "invalid IP address syntax",
       "system.network.dns_server"},
      {"[system.network]\ndns_server = 53\n", "invalid type: integer `53`, expected IP address",
       "system.network.dns_server"},
      {"[system.network]\nmixed_proxy = \"127.0.0.1\"\n", "invalid socket address syntax",
       "system.network.mixed_proxy"},
      {"[system.network]\nmixed_proxy = \"proxy.example:8000\"\n", "invalid socket address syntax",
       "system.network.mixed_proxy"},
      {"[system.network]\nmixed_proxy = \"::1:8000\"\n", "invalid socket address syntax",
       "system.network.mixed_proxy"},
      {"[system.network]\nmixed_proxy = \"127.0.0.1:65536\"\n", "invalid socket address syntax",
       "system.network.mixed_proxy"},
      {"[system.network]\nmixed_proxy = true\n", "invalid type: boolean `true`, expected socket address",
       "system.network.mixed_proxy"},
      {"[system.network]\nproxy_exceptions = \"*.local\"\n", "invalid type: string \"*.local\", expected a sequence",
       "system.network.proxy_exceptions"},
      {"[system.network]\ntargets = [1]\n", "invalid type: integer `1`, expected a string",
       "system.network.targets"},
      {"[system.network]\nproxy_exceptions_mode = \"Merge\"\n",
       "unknown variant `Merge`, expected `merge` or `replace`", "system.network.proxy_exceptions_mode"},
      {"[system.network]\napply_on_start = \"yes\"\n", "invalid type: string \"yes\", expected a boolean",
       "system.network.apply_on_start"},
  };
  expect_errors(cases, [](const formats::Value& top) { return visit_system_envelope_table(top); });
}

// Records copy what they keep: once the text, the syntax tree and the value tree are gone, every
// text, list and map of the records is still whole (run under AddressSanitizer to see a dangling
// view). Both ways of reaching the value tree are covered: the direct parse and the lossless
// syntax tree that the editor works on.
TEST(ConfigRead, RecordsOutliveTheirDocument) {
  const std::string long_text(40, 'x');  // past any small-string buffer: held on the heap
  auto document_text = [&] {
    return doc(R"(
[listeners.proxy.auth]
username = "user-)" + long_text + R"("
password = "pass-)" + long_text + R"("
[admin.auth]
mode = "bearer"
token_hash = "blake3:00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff"
[system.network]
dns_server = "2001:db8::53"
proxy_exceptions = ["exception-)" + long_text + R"("]
[mesh]
node_name = "node-)" + long_text + R"("
groups = { "ops-)" + long_text + R"(" = ["member-)" + long_text + R"("] }
[mesh.control]
listen = "listen-)" + long_text + R"("
[[mesh.control.join_tokens]]
token = "token-)" + long_text + R"("
bind_roles = ["role-)" + long_text + R"("]
[[mesh.acl]]
from = ["from-)" + long_text + R"("]
to = ["to-)" + long_text + R"("]
via = "via-)" + long_text + R"("
protocol = ["tcp"]
)");
  };
  // The value tree is reached both by the direct parse and through the lossless syntax tree, and
  // each route is checked separately.
  for (bool through_syntax_tree : {false, true}) {
    SCOPED_TRACE(through_syntax_tree ? "through the syntax tree" : "direct parse");
    std::optional<Config> config;
    std::optional<SystemConfig> system;
    {
      // The text lives on the heap so that resetting the pointer really frees it before any
      // reading happens.
      auto text = std::make_unique<std::string>(document_text());
      std::unique_ptr<formats::Value> top;
      if (through_syntax_tree) {
        auto syntax = formats::toml::parse(*text);
        ASSERT_TRUE(syntax) << syntax.error().message;
        text.reset();
        top = std::make_unique<formats::Value>(formats::toml::to_value(*syntax));
      } else {
        auto parsed = formats::toml::parse_value(*text);
        ASSERT_TRUE(parsed) << parsed.error().message;
        text.reset();
        top = std::make_unique<formats::Value>(std::move(*parsed));
      }
      auto envelope = visit_system_envelope_table(*top);
      ASSERT_TRUE(envelope) << envelope.error().message;
      // The system section is taken out first and then erased from the tree, because the root
      // reader refuses `system` as an unknown field.
      system = std::move(envelope->system);
      std::erase_if(top->entries, [](const formats::Entry& e) { return e.key == "system"; });
      auto r = visit_config_table(*top);
      ASSERT_TRUE(r) << r.error().message;
      // When this block ends, the value tree and syntax tree are destroyed, so the checks below
      // touch only the records.
      config = std::move(*r);
    }
    EXPECT_EQ(config->listeners.proxy.auth->username, "user-" + long_text);
    EXPECT_EQ(config->listeners.proxy.auth->password, "pass-" + long_text);
    EXPECT_EQ(config->admin->auth->token_hash[31], 0xff);
    EXPECT_EQ(system->network.dns_server->to_string(), "2001:db8::53");
    EXPECT_EQ(system->network.proxy_exceptions->at(0), "exception-" + long_text);
    const MeshConfig& mesh = *config->mesh;
    EXPECT_EQ(mesh.node_name, "node-" + long_text);
    EXPECT_EQ(mesh.groups.at("ops-" + long_text).at(0), "member-" + long_text);
    EXPECT_EQ(mesh.control->listen, "listen-" + long_text);
    EXPECT_EQ(mesh.control->join_tokens.at(0).token, "token-" + long_text);
    EXPECT_EQ(mesh.control->join_tokens.at(0).bind_roles.at(0), "role-" + long_text);
    // An acl rule compares as the whole aggregate of from, to, via and protocol.
    EXPECT_EQ(mesh.acl.at(0), (MeshAclRule{{"from-" + long_text}, {"to-" + long_text}, "via-" + long_text, {"tcp"}}));
  }
}

}  // namespace
}  // namespace trovane::config
