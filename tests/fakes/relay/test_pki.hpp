#pragma once

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace zorvane::test {

/// A certificate authority and a server certificate for the name "localhost" only (no IP
/// address), made with the openssl command line when constructed; throws when that fails.
struct TestPki {
  TestPki();

  TempDir dir;
  std::filesystem::path ca;    ///< the authority's certificate, for SSL_CERT_FILE
  std::filesystem::path cert;  ///< the server's certificate
  std::filesystem::path key;   ///< the server's private key
};

}  // namespace zorvane::test
