#pragma once

// Throwaway TLS material made at test time: a self-signed P-256 certificate for "localhost",
// valid for an hour, as PEM texts and installed into server contexts.

#include <boost/asio/ssl/context.hpp>

#include <string>

namespace trovane::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

// A fresh key and certificate; every call makes a new pair.
TestCertificate make_test_certificate();

// Installs a fresh certificate and key into a server context.
void use_test_certificate(boost::asio::ssl::context& context);

}  // namespace trovane::testing
