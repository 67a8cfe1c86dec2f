#include "service/server.h"

#include "utilz/logz.h"

namespace service {

void StartService(const std::string& host, const std::string& port,
                  const std::optional<TLSConfig>& tls) {
  (void)tls;
  utilz::Loge("gRPC", "server not available yet: " + host + ":" + port);
}

}  // namespace service
