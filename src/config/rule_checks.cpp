/*
 * Checks proxy and DNS rules from the configuration and words their error messages, hiding values
 * that could carry credentials. validate_proxy_rule and the DNS validators return the first
 * problem as text, or nothing; they check the action count first, then the conditions, then
 * references to upstreams or pools. Each value quoted in a message passes through
 * redact_rule_value, directly or via redact_list_entry. parse_domain_pattern and normalize_host
 * bring host names to one lower-cased form and convert non-ASCII ones through IDNA.
 */
#include "config/rule_checks.hpp"

#include <fmt/format.h>

#include <vector>

#include "commons/net/ip_address.hpp"
#include "commons/net/ip_network.hpp"
#include "commons/unicode.hpp"
#include "config/address_readers.hpp"
#include "config/log_targets.hpp"
#include "runtime/log/log.hpp"

namespace trovane::config {

namespace {

namespace net = commons::net;

using commons::unicode_trim;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// ASCII letters only; the bytes of UTF-8 sequences pass unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals_ascii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_ip_address(std::string_view text) { return net::parse_ip_address(text).has_value(); }

bool is_socket_address(std::string_view text) { return commons::net::parse_socket_address(text).has_value(); }

// One or more decimal digits with a value of at most 65535.
bool is_port_digits(std::string_view text) {
  if (text.empty()) return false;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Checked after every digit, so a long run of digits fails before the sum can overflow:
    // "65536" fails at its last digit, while "00080" passes as 80.
    if (value > 65535) return false;
  }
  return true;
}

// An optional "+" and one or more digits, 0..=65535.
bool is_rule_port(std::string_view text) {
  // Only one '+' is removed, so "++80" fails.
  if (text.starts_with('+')) text.remove_prefix(1);
  return is_port_digits(text);
}

// Empty pieces are kept: "80,,443" gives three pieces with an empty middle, and "" gives one empty
// piece; the callers rely on this to report empty entries.
std::vector<std::string_view> split_keep_empty(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  for (;;) {
    const std::size_t at = text.find(separator);
    pieces.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return pieces;
    text.remove_prefix(at + 1);
  }
}

std::string_view without_negation(std::string_view raw) {
  // Only one leading '!' is removed, and the list check runs on the rest.
  if (raw.starts_with('!')) raw.remove_prefix(1);
  return raw;
}

// `when.src`: "src: ..." or nothing.
std::optional<std::string> check_cidr_list(std::string_view raw) {
  const std::string_view list = without_negation(raw);
  for (std::string_view piece : split_keep_empty(list, ',')) {
    piece = unicode_trim(piece);
    if (piece.empty()) {
      return "src: contains empty CIDR entry (check for extra commas or missing CIDR values)";
    }
    if (net::parse_ip_network(piece)) continue;
    // A piece that fails to parse and holds ';', a full-width comma or semicolon, or white space
    // is reported as a separator mistake, such as two networks written with a blank between them.
    if (contains_list_separator(piece)) {
      return "src: CIDR entries must be separated by ',' (found whitespace or another separator inside an entry)";
    }
    // If the whole list has a secret marker, the whole list is redacted instead of the failing
    // entry.
    return fmt::format("src: invalid CIDR: {}", redact_list_entry(list, piece));
  }
  return std::nullopt;
}

// `when.port`: "port: ..." or nothing.
std::optional<std::string> check_port_list(std::string_view raw) {
  const std::string_view list = without_negation(raw);
  for (std::string_view piece : split_keep_empty(list, ',')) {
    piece = unicode_trim(piece);
    if (piece.empty()) {
      return "port: contains empty port entry (check for extra commas or missing port values)";
    }
    std::string_view failing;
    // A range splits at the first '-' and each end is trimmed and checked on its own: "1000-2000"
    // passes, while "1000-" reports the whole piece because its empty high end would show nothing.
    if (const std::size_t dash = piece.find('-'); dash != std::string_view::npos) {
      const std::string_view low = unicode_trim(piece.substr(0, dash));
      const std::string_view high = unicode_trim(piece.substr(dash + 1));
      if (!is_rule_port(low)) {
        failing = low.empty() ? piece : low;
      } else if (!is_rule_port(high)) {
        failing = high.empty() ? piece : high;
      } else {
        continue;
      }
    } else if (is_rule_port(piece)) {
      continue;
    } else {
      failing = piece;
    }
    return fmt::format("port: invalid port: {}", redact_list_entry(list, failing));
  }
  return std::nullopt;
}

bool redaction_shows_unchanged(std::string_view stripped) {
  if (stripped.find("://") != std::string_view::npos) return false;
  if (stripped.find_first_of("#?@") != std::string_view::npos) return false;
  const std::size_t slash = stripped.find('/');
  if (slash == std::string_view::npos) return true;
  for (char c : stripped.substr(slash + 1)) {
    if (!is_digit(c) && c != '.') return false;
  }
  return true;
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// Whether a host part holding ":" is safe to show: an address, or a plain host with a port.
bool shows_host_with_colon(std::string_view host) {
  std::string_view bare = host;
  // Brackets are removed for the address check only; is_socket_address gets the host as written,
  // so "[::1]:53" passes as a socket address.
  if (bare.size() >= 2 && bare.front() == '[' && bare.back() == ']') bare = bare.substr(1, bare.size() - 2);
  if (is_ip_address(bare) || is_socket_address(host)) return true;
  // Otherwise the host must be name:port, with no ':' or brackets before the last colon and only
  // port digits after it, as in "proxy.internal:8443".
  const std::size_t colon = host.rfind(':');
  const std::string_view name = host.substr(0, colon);
  if (name.find_first_of(":[]") != std::string_view::npos) return false;
  return is_port_digits(host.substr(colon + 1));
}

bool is_ascii(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

void strip_trailing_dots(std::string& text) {
  while (!text.empty() && text.back() == '.') text.pop_back();
}

const std::string* find_target(const ProxyConfig& proxy, std::string_view name) {
  // Upstreams are searched before pools and names compare byte for byte; callers here only test
  // whether a match exists.
  for (const auto& upstream : proxy.upstreams) {
    if (upstream.name == name) return &upstream.name;
  }
  for (const auto& pool : proxy.pools) {
    if (pool.name == name) return &pool.name;
  }
  return nullptr;
}

bool starts_with_secure_scheme(std::string_view entry) {
  const std::string lowered = lower_ascii(entry);
  return lowered.starts_with("tls://") || lowered.starts_with("https://");
}

bool is_dns_upstream_address(std::string_view entry) {
  // Any scheme is removed first; the rest passes as a socket address or a bare IP, and a host name
  // does not.
  if (const std::size_t scheme = entry.find("://"); scheme != std::string_view::npos) entry.remove_prefix(scheme + 3);
  if (is_socket_address(entry)) return true;
  while (entry.starts_with('[')) entry.remove_prefix(1);
  entry = entry.substr(0, entry.find(']'));
  return is_ip_address(entry);
}

}  // namespace

std::string redact_rule_value(std::string_view value) {
  const std::string_view trimmed = unicode_trim(value);
  std::string_view stripped = trimmed;
  while (stripped.starts_with('@')) stripped.remove_prefix(1);
  if (redaction_shows_unchanged(stripped)) return std::string(value);

  // A dataset reference that failed the plain check is shown only as its kind, with the tag
  // hidden.
  if (auto reference = parse_dataset_reference(value)) {
    return reference->kind == DatasetKind::Geosite ? "@geosite:(redacted)" : "@geoip:(redacted)";
  }

  std::string_view rest = stripped;
  if (const std::size_t scheme = stripped.find("://"); scheme != std::string_view::npos) {
    // The text before "://" counts as a scheme only if every character is a letter, digit, '+',
    // '-' or '.'; otherwise the whole text is treated as the authority.
    bool plain_scheme = true;
    for (char c : stripped.substr(0, scheme)) plain_scheme = plain_scheme && is_scheme_char(c);
    if (plain_scheme) rest = stripped.substr(scheme + 3);
  }
  std::string_view authority = rest;
  if (const std::size_t cut = rest.find_first_of("/?#"); cut != std::string_view::npos) {
    // An '@' after the start of a path, query or fragment may still hold a credential, so nothing
    // at all is shown.
    if (rest.find('@', cut + 1) != std::string_view::npos) return "(redacted)";
    authority = rest.substr(0, cut);
  }
  std::string_view host = authority;
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) host = authority.substr(at + 1);
  if (host.empty()) return "(redacted)";
  const bool shown = host.find(':') == std::string_view::npos || shows_host_with_colon(host);
  // A host with a colon that is neither an address nor name:port, or a host holding a comma, is
  // hidden entirely.
  if (!shown || host.find(',') != std::string_view::npos) return "(redacted)";
  return fmt::format("{} (redacted)", host);
}

bool may_carry_secrets(std::string_view text) {
  return text.find("://") != std::string_view::npos || text.find_first_of("#?@") != std::string_view::npos;
}

std::string redact_if_sensitive(std::string_view value) {
  return may_carry_secrets(value) ? redact_rule_value(value) : std::string(value);
}

std::string redact_list_entry(std::string_view list, std::string_view entry) {
  // Without markers in the list only the failing entry is quoted; with them, only what
  // redact_rule_value keeps of the whole list can appear.
  return redact_rule_value(may_carry_secrets(list) ? list : entry);
}

std::optional<DomainPattern> parse_domain_pattern(std::string_view text) {
  text = unicode_trim(text);
  DomainPattern pattern;
  // A leading "+." or "*." sets the kind and is removed before normalizing; a pattern whose host
  // normalizes to empty, such as "+." or "...", is refused.
  if (text.starts_with("+.")) {
    pattern.kind = DomainPatternKind::PlusDot;
    text.remove_prefix(2);
  } else if (text.starts_with("*.")) {
    pattern.kind = DomainPatternKind::StarDot;
    text.remove_prefix(2);
  }
  pattern.host = normalize_host(text);
  if (pattern.host.empty()) return std::nullopt;
  return pattern;
}

std::string normalize_host(std::string_view text) {
  std::string host(unicode_trim(text));
  // Trailing dots go first, so text of only dots is empty before any further step.
  strip_trailing_dots(host);
  if (host.empty()) return host;
  std::erase(host, '\\');
  if (const std::size_t scheme = host.find("://"); scheme != std::string::npos) host.erase(0, scheme + 3);
  if (const std::size_t slash = host.find('/'); slash != std::string::npos) host.resize(slash);

  // A bracketed IP returns the parsed address's text without brackets or port; bracketed text that
  // is not an IP keeps only what lies inside the brackets.
  if (host.starts_with('[')) {
    if (const std::size_t close = host.find(']', 1); close != std::string::npos) {
      const std::string inner = host.substr(1, close - 1);
      if (auto ip = net::parse_ip_address(inner)) return ip->to_string();
      host = inner;
    }
  } else {
    if (auto ip = net::parse_ip_address(host)) return ip->to_string();
    // One colon followed only by digits is taken as a port and cut, so "host:8080" becomes "host"
    // and "host:" becomes "host"; text with two or more colons is left whole.
    if (const std::size_t colon = host.find(':'); colon != std::string::npos && host.find(':', colon + 1) == std::string::npos) {
      bool digits = true;
      for (char c : std::string_view(host).substr(colon + 1)) digits = digits && is_digit(c);
      if (digits) host.resize(colon);
    }
  }

  // Dots are stripped again because cutting a port or path can expose new trailing dots, as in
  // "host.:80".
  strip_trailing_dots(host);
  std::string lowered = commons::unicode_lower(host);
  // Pure ASCII is returned lower-cased without IDNA; other text goes through idna_to_ascii.
  if (is_ascii(lowered)) return lowered;
  std::string error;
  if (auto ascii = commons::idna_to_ascii(lowered, error)) return *ascii;
  // On failure the lower-cased text is kept and the error is logged only at debug level, so the
  // host still compares, just not against its ASCII form.
  runtime::log::debug(kIdnaTarget, "IDNA conversion failed", {{"domain", lowered}, {"error", error}});
  return lowered;
}

bool contains_list_separator(std::string_view text) {
  // ',' is not in this set; callers test for it on their own where it matters.
  return commons::any_code_point(text, [](char32_t c) {
    return c == U';' || c == U'\uFF0C' || c == U'\uFF1B' || commons::is_unicode_white_space(c);
  });
}

// The rule name is redacted like every other quoted value before it enters the label.
std::string dns_rule_label(std::string_view name) { return fmt::format("dns.rules[\"{}\"]", redact_rule_value(name)); }

std::optional<std::string> validate_dns_rule_value(const DnsRuleValueNew& value, std::string_view name) {
  const std::string label = dns_rule_label(name);
  switch (value.form()) {
    case DnsRuleValueNew::Form::Shorthand: {
      const std::string_view text = unicode_trim(std::get<std::string>(value.value));
      if (text.empty()) return fmt::format("{}: shorthand value must not be empty", label);
      // Shorthand takes "reject" in any ASCII case or a bare IP as a hosts-style answer; an
      // upstream address needs the full form.
      if (iequals_ascii(text, "reject") || is_ip_address(text)) return std::nullopt;
      return fmt::format(
          "{}: shorthand only supports \"reject\" or IP address (hosts mapping); for DNS upstream use full form "
          "{{ to = [\"<address>\"] }}",
          label);
    }
    case DnsRuleValueNew::Form::Full:
      return validate_dns_rule(std::get<DnsRuleConfig>(value.value), name);
    case DnsRuleValueNew::Form::FullList: {
      const auto& rules = std::get<std::vector<DnsRuleConfig>>(value.value);
      // An empty array is refused; otherwise each rule is checked under the same label and the
      // first error ends the check.
      if (rules.empty()) return fmt::format("{}: array form must not be empty", label);
      for (const auto& rule : rules) {
        if (auto e = validate_dns_rule(rule, name)) return e;
      }
      return std::nullopt;
    }
  }
  // Reached only if form() returns a value outside the three cases.
  return std::nullopt;
}

std::optional<std::string> validate_dns_rule(const DnsRuleConfig& rule, std::string_view name) {
  const std::string label = dns_rule_label(name);
  if (rule.when && rule.when->src) {
    if (auto e = check_cidr_list(*rule.when->src)) return fmt::format("{}: when.{}", label, *e);
  }
  // Exactly one of reject, host and to is allowed; none or two are refused before via, rewrite or
  // addresses are examined.
  const int actions = (rule.reject ? 1 : 0) + (rule.host ? 1 : 0) + (rule.to ? 1 : 0);
  if (actions == 0) return fmt::format("{}: must specify one action (reject/host/to)", label);
  if (actions > 1) return fmt::format("{}: reject/host/to are mutually exclusive", label);
  if (rule.via && !rule.to) return fmt::format("{}: via can only be used with to", label);
  if (rule.via && rule.to) {
    for (const auto& entry : *rule.to) {
      if (starts_with_secure_scheme(unicode_trim(entry))) {
        return fmt::format(
            "{}: via mode does not support tls:// or https:// upstream (only udp:// and tcp:// are supported)", label);
      }
    }
  }
  if (rule.rewrite && !rule.to) return fmt::format("{}: rewrite can only be used with to", label);
  if (rule.rewrite) {
    const std::string& rewrite = *rule.rewrite;
    // A rewrite must be '.' followed by at least one character: ".loc" passes, "." and "loc" fail.
    if (rewrite.size() < 2 || !rewrite.starts_with('.')) {
      return fmt::format("{}: rewrite value must start with '.' and contain a valid suffix (e.g. \".loc\"), got: \"{}\"",
                         label, redact_rule_value(rewrite));
    }
  }
  if (rule.to) {
    for (const auto& raw : *rule.to) {
      const std::string_view entry = unicode_trim(raw);
      // Blank entries are skipped and secure-scheme entries may name hosts; any other entry must
      // be an IP or IP:port once its scheme is removed.
      if (entry.empty() || starts_with_secure_scheme(entry)) continue;
      if (is_dns_upstream_address(entry)) continue;
      return fmt::format(
          "{}: upstream address must use IP or IP:Port format; udp:// and tcp:// do not support domain names (use "
          "tls:// or https:// for domains)",
          label);
    }
  }
  return std::nullopt;
}

std::optional<std::string> validate_ip_cidr_condition(std::string_view text) {
  text = unicode_trim(text);
  const std::string shown = redact_rule_value(text);
  if (text.empty()) return "CIDR must not be empty";
  // Only @geoip references pass: a geosite reference is refused, as is any tag that
  // is_valid_dataset_tag rejects.
  if (text.starts_with('@')) {
    auto reference = parse_dataset_reference(text);
    if (!reference) return fmt::format("invalid dataset reference: {}", shown);
    if (reference->kind == DatasetKind::Geosite) return fmt::format("ip_cidr only supports @geoip references: {}", shown);
    if (!is_valid_dataset_tag(reference->tag)) {
      return fmt::format("dataset reference tag must not be empty or contain ',', '@' or whitespace: {}", shown);
    }
    return std::nullopt;
  }
  // A comma or any other list separator makes the text a list, which this condition does not take.
  if (text.find(',') != std::string_view::npos || contains_list_separator(text)) {
    return "expected a single CIDR; lists are not supported";
  }
  auto network = net::parse_ip_network(text);
  if (!network) return fmt::format("invalid CIDR: {}", shown);
  if (network->network() != network->address()) {
    return fmt::format("CIDR must use its network address: {} (expected {}/{})", shown, network->network().to_string(),
                       network->prefix_len());
  }
  return std::nullopt;
}

std::optional<std::string> validate_proxy_rule(const ProxyConfig& proxy, const ProxyRule& rule, std::size_t index) {
  const std::string_view target = unicode_trim(rule.to);
  // to counts as an action only when it is not blank after trimming, so to = "  " with no other
  // action is refused as having none.
  const int actions = (rule.reject ? 1 : 0) + (rule.direct ? 1 : 0) + (target.empty() ? 0 : 1);
  if (actions == 0) return fmt::format("proxy.rules[{}]: must specify one action (reject/direct/to)", index);
  if (actions > 1) return fmt::format("proxy.rules[{}]: reject/direct/to are mutually exclusive", index);

  // resolve_ip needs an IP-based match: ip_cidr, geoip, or a domain that is an @geoip reference; a
  // rule with no when at all is refused.
  if (rule.resolve_ip) {
    bool matches_ip = false;
    if (rule.when) {
      const ProxyRuleCondition& c = *rule.when;
      matches_ip = c.ip_cidr || c.geoip;
      if (!matches_ip && c.domain) {
        auto reference = parse_dataset_reference(*c.domain);
        matches_ip = reference && reference->kind == DatasetKind::Geoip;
      }
    }
    if (!matches_ip) {
      return fmt::format(
          "proxy.rules[{}]: resolve_ip only applies to rules matching by ip_cidr/geoip (including `domain = "
          "\"@geoip:\u2026\"`)",
          index);
    }
  }

  if (rule.when) {
    const ProxyRuleCondition& c = *rule.when;
    if (c.src) {
      if (auto e = check_cidr_list(*c.src)) return fmt::format("proxy.rules[{}].when: {}", index, *e);
    }
    if (c.port) {
      if (auto e = check_port_list(*c.port)) return fmt::format("proxy.rules[{}].when: {}", index, *e);
    }
    if (c.domain) {
      const std::string_view domain = unicode_trim(*c.domain);
      const std::string shown = redact_rule_value(domain);
      std::optional<std::string> detail;
      if (domain.empty()) {
        detail = "domain pattern must not be empty";
      } else if (domain.starts_with('@')) {
        auto reference = parse_dataset_reference(domain);
        if (!reference) {
          detail = fmt::format("invalid dataset reference: {}", shown);
        } else if (!is_valid_dataset_tag(reference->tag)) {
          detail = fmt::format("dataset reference tag must not be empty or contain ',', '@' or whitespace: {}", shown);
        }
      } else if (!parse_domain_pattern(domain)) {
        detail = fmt::format("invalid domain pattern: {}", shown);
      }
      if (detail) return fmt::format("proxy.rules[{}].when.domain: {}", index, *detail);
    }
    if (c.ip_cidr) {
      if (auto e = validate_ip_cidr_condition(*c.ip_cidr)) return fmt::format("proxy.rules[{}].when.ip_cidr: {}", index, *e);
    }
    // geosite and geoip share one loop: each present condition must give references through
    // collect_dataset_references for its kind, and the first failing key is named.
    const std::pair<std::string_view, DatasetKind> tags[] = {{"geosite", DatasetKind::Geosite}, {"geoip", DatasetKind::Geoip}};
    for (const auto& [key, kind] : tags) {
      const auto& condition = kind == DatasetKind::Geosite ? c.geosite : c.geoip;
      if (!condition || collect_dataset_references(*condition, kind)) continue;
      return fmt::format(
          "proxy.rules[{0}].when.{1}: expected a {1} tag such as \"cn\" or \"@{1}:cn\"; the tag must not be empty or "
          "contain ',', '@' or whitespace",
          index, key);
    }
  }

  // The target check runs last, so errors in the action or conditions are reported first; the name
  // must match an upstream or pool exactly.
  if (!target.empty() && find_target(proxy, target) == nullptr) {
    return fmt::format("proxy.rules[{}].to references unknown upstream or pool `{}`", index, redact_rule_value(target));
  }
  return std::nullopt;
}

}  // namespace trovane::config
