// Mesh control protocol: signed peer maps, control frame decoding (normal and hostile bodies) and
// relay frames, each beside its physical limit on this machine: libsodium's raw Ed25519 rate over
// the same signing bytes, and a plain memcpy of the same bytes.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <string>
#include <vector>

#include "commons/crypto/ed25519.hpp"
#include "commons/crypto/secure.hpp"
#include "mesh/relay/relay_frame.hpp"
#include "mesh/wire/constants.hpp"
#include "mesh/wire/encode.hpp"
#include "mesh/wire/frame.hpp"
#include "mesh/wire/signing.hpp"
#include "runtime/counting_allocator.hpp"

namespace {

using namespace trovane::mesh::wire;
using namespace trovane::mesh::relay;
using trovane::commons::crypto::Bytes32;
using trovane::commons::crypto::Ed25519SigningKey;

// Google Benchmark cases for the mesh wire code, each beside a bare baseline. Peer-map sign+encode
// and decode+verify run beside libsodium's raw Ed25519 over the same signing bytes. Control-frame
// decoding runs on a signed 2000-peer map and on four hostile bodies. Relay-frame encode and
// decode run beside memcpy of the same sizes. peer_map builds the deterministic snapshot that
// every peer-map case shares, and seed supplies fixed 32-byte keys. Each case reports bytes per
// second; the control-frame decode cases also record the allocations made by one decode.
Bytes32 seed(std::uint8_t b) {
  Bytes32 out;
  out.fill(b);
  return out;
}

PeerMapSnapshot peer_map(std::size_t peers) {
  PeerMapSnapshot s{41, 7, 48, Ipv4Network{0x64400000, 10}, {}, {}};
  s.peers.reserve(peers);
  for (std::size_t i = 0; i < peers; ++i) {
    PeerEntry p;
    for (std::size_t k = 0; k < 32; ++k) {
      p.node_id.bytes[k] = static_cast<std::uint8_t>(i * 31 + k);
      p.ed25519_public_key[k] = static_cast<std::uint8_t>(i * 7 + k);
      p.wireguard_public_key[k] = static_cast<std::uint8_t>(i * 13 + k);
    }
    p.node_name = "node-" + std::to_string(i);
    p.mesh_ip = Ipv4Address{static_cast<std::uint32_t>(0x64400001 + i)};
    p.key_epoch = 1;
    if (i % 10 == 0) {
      p.advertised_routes = {"10." + std::to_string(i % 250) + ".0.0/16"};
      p.allowed_routes = p.advertised_routes;
    }
    p.capabilities = {"direct_path_v1", "liveness_v1"};
    p.last_seen_unix_seconds = 1700000000 + static_cast<std::int64_t>(i);
    s.peers.push_back(std::move(p));
  }
  return s;
}

std::vector<std::uint8_t> as_bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Each iteration signs the snapshot and then encodes it, so the time covers both. The byte rate
// uses the size of the last frame.
void BM_PeerMapEncodeSign(benchmark::State& state) {
  const Ed25519SigningKey key(seed(1));
  PeerMapSnapshot s = peer_map(static_cast<std::size_t>(state.range(0)));
  std::size_t bytes = 0;
  for (auto _ : state) {
    (void)sign_peer_map(s, key);
    auto frame = encode_control_frame(ControlMessage{s});
    bytes = frame->size();
    benchmark::DoNotOptimize(frame);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["frame_bytes"] = static_cast<double>(bytes);
}
// Arguments are peer counts.
BENCHMARK(BM_PeerMapEncodeSign)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_PeerMapDecodeVerify(benchmark::State& state) {
  const Ed25519SigningKey key(seed(1));
  PeerMapSnapshot s = peer_map(static_cast<std::size_t>(state.range(0)));
  (void)sign_peer_map(s, key);
  // Signing and encoding happen once, outside the loop; only decode and verify are timed.
  const auto frame = as_bytes(*encode_control_frame(ControlMessage{s}));
  for (auto _ : state) {
    auto m = decode_control_frame(frame);
    // std::get throws if the decoded body is not a peer map.
    const bool ok = verify_peer_map(std::get<PeerMapSnapshot>(m->body), key.public_key());
    // Marks the run as failed rather than reporting a time for a rejected map.
    if (!ok) state.SkipWithError("verification failed");
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_PeerMapDecodeVerify)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

// The limits: libsodium over the same signing bytes, and copying the same frame.
void BM_RawSodiumSign(benchmark::State& state) {
  // Initializes libsodium before the raw crypto_sign calls below.
  trovane::commons::crypto::ensure_sodium();
  const auto bytes = *peer_map_signing_bytes(peer_map(static_cast<std::size_t>(state.range(0))));
  unsigned char pk[32], sk[64], sig[64];
  // The keypair is derived from the same seed(1) the wrapper cases use. Ed25519 gives a 32-byte
  // public key, a 64-byte secret key and a 64-byte detached signature.
  crypto_sign_ed25519_seed_keypair(pk, sk, seed(1).data());
  for (auto _ : state) {
    crypto_sign_ed25519_detached(sig, nullptr, bytes.data(), bytes.size(), sk);
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawSodiumSign)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_RawSodiumVerify(benchmark::State& state) {
  trovane::commons::crypto::ensure_sodium();
  const auto bytes = *peer_map_signing_bytes(peer_map(static_cast<std::size_t>(state.range(0))));
  unsigned char pk[32], sk[64], sig[64];
  crypto_sign_ed25519_seed_keypair(pk, sk, seed(1).data());
  // Signs once before the loop so that only verification is timed.
  crypto_sign_ed25519_detached(sig, nullptr, bytes.data(), bytes.size(), sk);
  for (auto _ : state) {
    // Passing the result to DoNotOptimize keeps the verify call from being removed.
    benchmark::DoNotOptimize(crypto_sign_ed25519_verify_detached(sig, bytes.data(), bytes.size(), pk));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RawSodiumVerify)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

// What the signing and verifying steps add to the bare Ed25519 call: the canonical bytes alone.
void BM_PeerMapSigningBytes(benchmark::State& state) {
  // The difference between this case and the raw sodium cases is what building the canonical bytes
  // costs.
  const PeerMapSnapshot s = peer_map(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(peer_map_signing_bytes(s));
}
BENCHMARK(BM_PeerMapSigningBytes)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_SignOnly(benchmark::State& state) {
  const Ed25519SigningKey key(seed(1));
  PeerMapSnapshot s = peer_map(static_cast<std::size_t>(state.range(0)));
  // Signs the in-memory snapshot, with no frame encoding.
  for (auto _ : state) benchmark::DoNotOptimize(sign_peer_map(s, key));
}
BENCHMARK(BM_SignOnly)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

void BM_VerifyOnly(benchmark::State& state) {
  const Ed25519SigningKey key(seed(1));
  PeerMapSnapshot s = peer_map(static_cast<std::size_t>(state.range(0)));
  (void)sign_peer_map(s, key);
  // Verifies the in-memory snapshot, with no frame decoding.
  for (auto _ : state) benchmark::DoNotOptimize(verify_peer_map(s, key.public_key()));
}
BENCHMARK(BM_VerifyOnly)->Arg(100)->Arg(1000)->Arg(2000)->Unit(benchmark::kMicrosecond);

// Control frame decoding on normal and hostile bodies, in MB/s of frame bytes.
std::vector<std::uint8_t> frame_of(const std::string& body) {
  // A 4-byte big-endian length, then the body; a 10-byte body starts 00 00 00 0a.
  std::vector<std::uint8_t> out(4 + body.size());
  const auto n = static_cast<std::uint32_t>(body.size());
  out[0] = static_cast<std::uint8_t>(n >> 24);
  out[1] = static_cast<std::uint8_t>(n >> 16);
  out[2] = static_cast<std::uint8_t>(n >> 8);
  out[3] = static_cast<std::uint8_t>(n);
  std::memcpy(out.data() + 4, body.data(), body.size());
  return out;
}

// Each body is filled to just under kMaxControlFrameBody, so every hostile frame is within the
// size limit.
std::vector<std::uint8_t> hostile_frame(int which) {
  const std::size_t limit = kMaxControlFrameBody;
  std::string body;
  switch (which) {
    case 0:  // a megabyte of openers
      body.assign(limit, '{');
      break;
    case 1: {  // one object with tens of thousands of distinct keys
      body = R"({"type":"leave","reason":"r")";
      // Keys k0, k1 and so on are appended until 32 bytes short of the limit, leaving room for the
      // closing brace.
      for (int i = 0; body.size() < limit - 32; ++i) body += ",\"k" + std::to_string(i) + "\":0";
      body += "}";
      break;
    }
    case 2: {  // strings made of escapes
      body = R"({"type":"leave","reason":")";
      while (body.size() < limit - 16) body += "\\u00e9\\n";
      body += "\"}";
      break;
    }
    case 3: {  // nesting right at the limit, over and over, in a skipped member
      body = R"({"type":"leave","reason":"r","x":[)";
      // 126 opening brackets, plus the enclosing object and the "x" array, reach a depth of 128.
      // Each group takes 252 bytes plus a comma.
      const std::string deep = std::string(126, '[') + std::string(126, ']');
      while (body.size() < limit - deep.size() - 4) body += deep + ",";
      body += "0]}";
      break;
    }
  }
  return frame_of(body);
}

// Allocations made by decoding one frame (the document tree and the message), beside the time.
void count_decode_allocations(benchmark::State& state, const std::vector<std::uint8_t>& frame) {
  // Allocations are counted once, over a single decode before the timed loop, so the counter
  // reports one frame's worth.
  const auto before = trovane::runtime::allocation_snapshot().allocation_count;
  benchmark::DoNotOptimize(decode_control_frame(frame));
  state.counters["allocations"] =
      static_cast<double>(trovane::runtime::allocation_snapshot().allocation_count - before);
}

void BM_DecodeFrameNormal(benchmark::State& state) {
  const Ed25519SigningKey key(seed(1));
  // The largest peer-map size from the cases above, signed so that the frame is a complete, normal
  // one.
  PeerMapSnapshot s = peer_map(2000);
  (void)sign_peer_map(s, key);
  const auto frame = as_bytes(*encode_control_frame(ControlMessage{s}));
  count_decode_allocations(state, frame);
  for (auto _ : state) benchmark::DoNotOptimize(decode_control_frame(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_DecodeFrameNormal)->Unit(benchmark::kMicrosecond);

void BM_DecodeFrameHostile(benchmark::State& state) {
  const auto frame = hostile_frame(static_cast<int>(state.range(0)));
  count_decode_allocations(state, frame);
  for (auto _ : state) benchmark::DoNotOptimize(decode_control_frame(frame));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
  static const char* names[] = {"openers", "many_keys", "escapes", "deep_nesting"};
  // Labels come from the same index that chose the body, so names must stay in the order of the
  // switch cases.
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_DecodeFrameHostile)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// ClobberMemory keeps the copy from being dropped. 1400 and 4100 bytes match the relay frame sizes
// below; 1 MiB matches the order of the control-frame limit.
void BM_Memcpy(benchmark::State& state) {
  const std::vector<std::uint8_t> src(static_cast<std::size_t>(state.range(0)), 7);
  std::vector<std::uint8_t> dst(src.size());
  for (auto _ : state) {
    std::memcpy(dst.data(), src.data(), src.size());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}
BENCHMARK(BM_Memcpy)->Arg(1400)->Arg(4100)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

void BM_RelayFrameEncode(benchmark::State& state) {
  // Fields given: the kind, a 32-byte seed(3) value, 0, and a payload of range(0) bytes.
  RelayFrame frame{RelayFrameKind::WireGuardPacket, seed(3), 0,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 9)};
  for (auto _ : state) benchmark::DoNotOptimize(encode_relay_frame(frame));
  // Counted as payload plus 42 bytes, so 1358 and 4058 give 1400 and 4100, the sizes BM_Memcpy
  // copies.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (state.range(0) + 42)));
}
BENCHMARK(BM_RelayFrameEncode)->Arg(1358)->Arg(4058);

void BM_RelayFrameDecode(benchmark::State& state) {
  RelayFrame frame{RelayFrameKind::WireGuardPacket, seed(3), 0,
                   std::vector<std::uint8_t>(static_cast<std::size_t>(state.range(0)), 9)};
  // Encoded once outside the loop; the byte rate uses the real encoded size.
  const auto bytes = *encode_relay_frame(frame);
  for (auto _ : state) benchmark::DoNotOptimize(decode_relay_frame(bytes));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_RelayFrameDecode)->Arg(1358)->Arg(4058);

}  // namespace

// Supplies main, which parses benchmark flags and runs every registered case.
BENCHMARK_MAIN();
