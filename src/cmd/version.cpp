#include "cmd/version.h"

namespace cmd {

std::string_view Version() { return ORV_VERSION; }

}  // namespace cmd
