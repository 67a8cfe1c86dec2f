// Export and import of a large registry: 100,000 clients on 100,000 channels (each
// client in two channels, its own and its neighbour's). Prints the times and the
// sizes of both files.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/persist.h"
#include "bloc/somebody.h"
#include "utilz/logz.h"

namespace {

// Seconds elapsed since t on the steady clock, so a change to the system clock during a run does
// not skew the export or import time.
double secondsSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

int main(int argc, char** argv) {
  // One count sets both clients and channels; std::stoi throws on a non-numeric first argument,
  // which ends the run.
  const int n = argc > 1 ? std::stoi(argv[1]) : 100'000;
  // The process ID in the base name keeps runs started at the same time apart; the export writes
  // base + ".json" and base + ".pb" beside it.
  const std::string base =
      (std::filesystem::temp_directory_path() / ("snapshot-bench-" + std::to_string(::getpid())))
          .string();
  bloc::ResetForTest();
  utilz::LogLevel = utilz::kLogNone;
  bloc::Config.RelayID = "bench-relay";
  for (int i = 0; i < n; ++i) {
    std::string own = "channel-" + std::to_string(i);
    // The modulo wraps the last client onto channel-0 and closes the ring: with n = 3, client-2
    // joins channel-2 and channel-0.
    std::string next = "channel-" + std::to_string((i + 1) % n);
    bloc::ClientHelloTrusted("client-" + std::to_string(i), "", "Home", {own, next}, {},
                             {{true, ""}, {false, "alias"}});
  }

  auto t = std::chrono::steady_clock::now();
  if (utilz::Error err = bloc::ExportStateToFile(base)) {
    std::fprintf(stderr, "export: %s\n", err.message().c_str());
    return 1;
  }
  double exportSeconds = secondsSince(t);
  // Both sizes are read after the clock stops, so they stay out of the export time; file_size
  // throws if either file is missing.
  auto jsonBytes = std::filesystem::file_size(base + ".json");
  auto pbBytes = std::filesystem::file_size(base + ".pb");

  // The registry is emptied so the import rebuilds it from the files alone; the log level is set
  // again after the reset, in the same order as at the start.
  bloc::ResetForTest();
  utilz::LogLevel = utilz::kLogNone;
  t = std::chrono::steady_clock::now();
  if (utilz::Error err = bloc::ImportStateFromFile(base)) {
    std::fprintf(stderr, "import: %s\n", err.message().c_str());
    return 1;
  }
  double importSeconds = secondsSince(t);
  // The client count after import lets a run be checked against n.
  std::printf(
      "%d clients, %d channels: export %.2f s (json %.1f MiB, pb %.1f MiB), import %.2f s, "
      "%zu clients back\n",
      n, n, exportSeconds, jsonBytes / 1048576.0, pbBytes / 1048576.0, importSeconds,
      bloc::AllSomebodys().size());
  std::filesystem::remove(base + ".json");
  std::filesystem::remove(base + ".pb");
  return 0;
}
