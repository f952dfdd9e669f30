/*
 * Builds a throwaway certificate chain inside one temporary directory by running the openssl
 * command line three times. The first run makes a self-signed P-256 authority, the second a key
 * and signing request for localhost, and the third signs that request with the authority and the
 * extension file.
 */
#include "tests/fakes/relay/test_pki.hpp"

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace zorvane::test {
namespace {

// Prepends "openssl" to the arguments and runs the command to completion; a non-zero exit throws
// with its stderr, which aborts the constructor.
void openssl(std::vector<std::string> args) {
  Command command;
  command.argv = std::move(args);
  command.argv.insert(command.argv.begin(), "openssl");
  const auto out = run(command);
  if (out.exit_code != 0) throw std::runtime_error("openssl failed: " + out.err);
}

}  // namespace

TestPki::TestPki() {
  ca = dir.path() / "ca.pem";
  cert = dir.path() / "server.pem";
  key = dir.path() / "server.key";
  // Written before the signing step that reads it through -extfile; it makes the result a
  // non-authority server certificate whose alternative name is localhost.
  const auto ext = dir.write("ext.cnf",
                             "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n"
                             "extendedKeyUsage=serverAuth\n");
  const std::string d = dir.path().string();
  openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
           "-keyout", d + "/ca.key", "-out", ca.string(), "-days", "2", "-subj",
           "/CN=Zorvane Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           key.string(), "-out", d + "/server.csr", "-subj", "/CN=localhost"});
  openssl({"x509", "-req", "-in", d + "/server.csr", "-CA", ca.string(), "-CAkey", d + "/ca.key",
           "-CAcreateserial", "-out", cert.string(), "-days", "2", "-extfile", ext.string()});
}

}  // namespace zorvane::test
