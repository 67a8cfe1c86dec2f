// A client's way to a relay at any address, plaintext or TLS with a client certificate,
// shared by the tests and the stream_reader program they start (no test framework here).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

namespace testsupport {

// What a TLS client brings, all PEM: the certificate it trusts for the relay, and its own
// certificate and key. An empty `rootPEM` means plaintext (legacy mode).
struct ClientTLS {
  std::string rootPEM;
  std::string certPEM;
  std::string keyPEM;
};

// A channel to `target` ("HOST:PORT") on a connection no other channel shares.
inline std::shared_ptr<grpc::Channel> endpointChannel(const std::string& target,
                                                      const ClientTLS& tls) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 * (1 << 20));
  args.SetMaxSendMessageSize(16 * (1 << 20));
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (tls.rootPEM.empty()) {
    return grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
  }
  grpc::SslCredentialsOptions opts;
  opts.pem_root_certs = tls.rootPEM;
  opts.pem_cert_chain = tls.certPEM;
  opts.pem_private_key = tls.keyPEM;
  return grpc::CreateCustomChannel(target, grpc::SslCredentials(opts), args);
}

}  // namespace testsupport
