// Opens a sealed connection package (the bytes `orv-relay export -o FILE.bin` writes)
// with the share password from ORV_SHARE_PASSWORD and writes its certificates and key
// as DER files into a folder, for load clients that take PEM files (convert them with
// `openssl x509 -inform DER` and `openssl pkey -inform DER`).
//
//   package_files PACKAGE.bin DIR
//
// Writes DIR/server.der, DIR/ca.der, DIR/client.der and DIR/client_key.der (PKCS #8).
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "crypto/envelope.h"
#include "relay_config/relay_config.pb.h"

namespace {

bool writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: ORV_SHARE_PASSWORD=... package_files PACKAGE.bin DIR\n");
    return 2;
  }
  const char* password = std::getenv("ORV_SHARE_PASSWORD");
  if (!password) {
    std::fprintf(stderr, "package_files: ORV_SHARE_PASSWORD is not set\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string sealed{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto plain = crypto::Decrypt(sealed, password);
  if (!plain.ok()) {
    std::fprintf(stderr, "package_files: %s\n", plain.error().message().c_str());
    return 1;
  }
  relay_config::RelayConnectionPackage pkg;
  if (!pkg.ParseFromString(plain.value())) {
    std::fprintf(stderr, "package_files: not a connection package\n");
    return 1;
  }
  const std::string dir = argv[2];
  if (!writeFile(dir + "/server.der", pkg.server_certificate()) ||
      !writeFile(dir + "/ca.der", pkg.ca_certificate()) ||
      !writeFile(dir + "/client.der", pkg.client_certificate()) ||
      !writeFile(dir + "/client_key.der", pkg.client_key())) {
    std::fprintf(stderr, "package_files: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
