// The CA material `init` reads (--ca-json): the JSON members, then the PEM texts of the
// CA, the server certificate and key, and the admin certificates.
#include <cstddef>
#include <cstdint>
#include <string>

#include "cmd/init.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string in(reinterpret_cast<const char*>(data), size);
  cmd::externalCAConfig cfg;
  if (cmd::parseCAConfigJSON(in, cfg)) {
    // Not JSON: the bytes as PEM text, everywhere a PEM text is read.
    (void)cmd::pemDecodeFirstCertificate(in);
    (void)cmd::validateProvidedChain(in, in, in);
    (void)cmd::computeAdminCertFingerprints({in}, in);
    return 0;
  }
  (void)cmd::pemDecodeFirstCertificate(cfg.ca_certificate_pem);
  (void)cmd::validateProvidedChain(cfg.ca_certificate_pem, cfg.server_certificate_pem,
                                   cfg.server_private_key_pem);
  (void)cmd::computeAdminCertFingerprints(cfg.admin_certificates_pem, cfg.ca_certificate_pem);
  return 0;
}
