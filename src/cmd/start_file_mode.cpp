#include "cmd/start_file_mode.h"

#include "config/config.h"

namespace cmd {

utilz::Result<FileModeSettings> loadFileModeSettings(const std::string& path,
                                                     const std::string& passphrase) {
  auto loaded = config::LoadConfig(path, passphrase);
  if (!loaded.ok()) return utilz::Error::Wrap("Failed to load config file", loaded.error());
  return utilz::Error::Wrap(
      "Failed to load config file",
      utilz::Error::New("TLS start-up from the configuration file is not available in this "
                        "build; start with --insecure to run in legacy mode"));
}

}  // namespace cmd
