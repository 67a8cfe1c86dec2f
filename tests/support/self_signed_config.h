// A relay configuration in mode "self-signed" made by the built binary's `init`, and
// what a test's clients take from it: the server's certificate to trust and the CA that
// issues client certificates. The including target links config, auth and certgen.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "auth/base64url.h"
#include "certgen/certgen.h"
#include "config/config.h"
#include "tests/support/relay_process.h"
#include "tests/support/timing.h"

namespace testsupport {

struct SelfSignedConfig {
  std::string serverCertPEM;
  certgen::CertAndKey ca;
};

// Runs `orv-relay init --mode self-signed` for `host`:`port` into `path` (replacing what
// is there) with `passphrase`, and reads the material back into `out`.
inline void makeSelfSignedConfig(const std::string& path, const std::string& host, int port,
                                 const std::string& passphrase, SelfSignedConfig* out) {
  using namespace std::chrono_literals;
  std::filesystem::remove(path);
  RelayProcess init({"init", "--mode", "self-signed", "--host", host, "--port",
                     std::to_string(port), "--config", path},
                    {"ORV_PASSPHRASE=" + passphrase});
  ASSERT_EQ(init.Wait(60s * kSlowdown), 0) << init.Err();
  auto cfg = config::LoadConfig(path, passphrase);
  ASSERT_TRUE(cfg.ok()) << cfg.error().message();
  auto unbase64 = [](const std::string& b64) {
    auto pem = auth::Base64StdDecode(b64);
    return pem.ok() ? pem.value() : std::string();
  };
  out->serverCertPEM = unbase64(cfg.value().tls_cert_pem);
  out->ca = {unbase64(cfg.value().ca_cert_pem), unbase64(cfg.value().ca_key_pem)};
  ASSERT_FALSE(out->serverCertPEM.empty());
}

}  // namespace testsupport
