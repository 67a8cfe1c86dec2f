#include "cmd/start_file_mode.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cstdlib>

#include "utilz/strings.h"

namespace cmd {
namespace {

constexpr size_t kMinPassphraseBytes = 12;

bool pathExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

ConfigFileProbe configFileExists(const std::string& flagPath) {
  std::string path;
  if (!utilz::TrimSpace(flagPath).empty()) {
    path = flagPath;
  } else if (pathExists(std::string(kDefaultConfigFile))) {
    path = kDefaultConfigFile;
  } else if (const char* env = std::getenv("ORV_CONFIG"); env != nullptr && *env != '\0') {
    path = env;
  } else {
    path = kDefaultConfigFile;
  }
  return {path, pathExists(path)};
}

utilz::Error validatePassphrase(std::string_view passphrase) {
  std::string_view p = utilz::TrimSpace(passphrase);
  if (p.empty()) return utilz::Error::New("ORV_PASSPHRASE must be set");
  if (p.size() < kMinPassphraseBytes) {
    return utilz::Error::New(
        fmt::format("ORV_PASSPHRASE must be at least {} characters", kMinPassphraseBytes));
  }
  return {};
}

utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase) {
  (void)passphrase;
  return utilz::Error::Wrap(
      "Failed to load config file",
      utilz::Error::New(fmt::format(
          "cannot open {}: this build does not read encrypted configuration files; "
          "start with --insecure to run in legacy mode",
          path)));
}

}  // namespace cmd
