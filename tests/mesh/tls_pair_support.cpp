#include "tls_pair_support.hpp"

#include <gtest/gtest.h>

#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace trovane::mesh::testing {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;

namespace {

// A throwaway self-signed P-256 certificate for the server side of the loopback pair.
void use_self_signed_certificate(ssl::context& context) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  ASSERT_NE(key, nullptr);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  ASSERT_GT(X509_sign(cert, key, EVP_sha256()), 0);
  ASSERT_EQ(SSL_CTX_use_certificate(context.native_handle(), cert), 1);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(context.native_handle(), key), 1);
  X509_free(cert);
  EVP_PKEY_free(key);
}

}  // namespace

TlsPair::TlsPair(PairOptions options) {
  use_self_signed_certificate(server_context_);
  control::select_alpn(server_context_, options.server_selects);
  client_context_.set_verify_mode(ssl::verify_none);
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
  server = std::make_unique<control::TlsStream>(io, server_context_);
  client = std::make_unique<control::TlsStream>(io, client_context_);
  if (options.client_offers) control::offer_alpn(*client, *options.client_offers);
  // A blocking connect to a listening socket completes from the backlog, before the accept.
  client->lowest_layer().connect(acceptor.local_endpoint());
  acceptor.accept(server->lowest_layer());
  if (options.socket_buffer != 0) {
    for (auto* s : {server.get(), client.get()}) {
      s->lowest_layer().set_option(asio::socket_base::send_buffer_size(options.socket_buffer));
      s->lowest_layer().set_option(asio::socket_base::receive_buffer_size(options.socket_buffer));
    }
  }
  auto server_done =
      asio::co_spawn(io, server->async_handshake(ssl::stream_base::server, asio::use_awaitable), asio::use_future);
  auto client_done =
      asio::co_spawn(io, client->async_handshake(ssl::stream_base::client, asio::use_awaitable), asio::use_future);
  io.run();
  server_done.get();
  client_done.get();
}

asio::awaitable<void> write_raw(control::TlsStream& stream, std::string bytes) {
  co_await asio::async_write(stream, asio::buffer(bytes), asio::use_awaitable);
}

}  // namespace trovane::mesh::testing
