// State snapshots: the registry (clients, channels, memberships, settings and sequence
// numbers) written at shutdown as <base>.json and <base>.pb, and read back from the
// protobuf file at start. Queues, streams, notification state, attachments and shared
// channel data are not part of a snapshot; client and channel IDs are assigned afresh.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace bloc {

struct StateBytes {
  std::string json;      // indented, for people and tools; never read back
  std::string protobuf;  // RelayStateExport
};

// Builds both forms of the snapshot at `now` (the time of the export). Fails with
// "somebody %s references unknown channel ID %d" when a client lists a channel the
// registry does not have.
utilz::Result<StateBytes> ExportStateBytes(std::chrono::system_clock::time_point now);
utilz::Result<StateBytes> ExportStateBytes();

// Writes <base>.json, then <base>.pb, each replaced atomically (temporary file and
// rename) with permissions 0600; the folder is created with its parents (0755).
utilz::Error writeFiles(const std::string& basePath, std::string_view json,
                        std::string_view protobuf);

// Exports the registry to <base>.json and <base>.pb. A failed export leaves the
// previous snapshot in place.
utilz::Error ExportStateToFile(const std::string& basePath);

// Adds the snapshot's channels and clients that are not registered yet, then their
// memberships. A snapshot that cannot be decoded, or has a version above 1, changes
// nothing.
utilz::Error ImportStateBytes(std::string_view protobuf);
utilz::Error ImportStateFromFile(const std::string& basePath);
// As ImportStateFromFile, but a missing <base>.pb is a fresh start, not an error.
utilz::Error ImportStateFromFileIfExists(const std::string& basePath);

}  // namespace bloc
