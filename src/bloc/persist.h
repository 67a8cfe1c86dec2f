// State snapshots: the registry (clients, channels, memberships, settings and sequence
// numbers) written at shutdown as <base>.json and <base>.pb, and read back from the
// protobuf file at start. Queues, streams, notification state, attachments and shared
// channel data are not part of a snapshot; client and channel IDs are assigned afresh.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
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

// The largest snapshot file read back (<base>.pb), and the largest sequence number a
// client record of a snapshot may carry.
inline constexpr std::size_t kMaxStateFileBytes = std::size_t{256} << 20;
inline constexpr uint64_t kMaxSnapshotSeq = uint64_t{1} << 62;

// Adds the snapshot's channels and clients that are not registered yet, then their
// memberships. A snapshot that cannot be decoded, is larger than kMaxStateFileBytes,
// or has a version above 1, changes nothing. Records that cannot be trusted are
// refused one by one, each with an error line: a channel with an empty UUID or one
// listed before; a client with an empty SUID, one listed before, a next_seq above
// kMaxSnapshotSeq or a last_acked_seq not below next_seq. A client's later entries
// for a channel it lists already are dropped. Channel UUIDs are trimmed of white
// space as everywhere else.
utilz::Error ImportStateBytes(std::string_view protobuf);
utilz::Error ImportStateFromFile(const std::string& basePath);
// As ImportStateFromFile, but a missing <base>.pb is a fresh start, not an error.
utilz::Error ImportStateFromFileIfExists(const std::string& basePath);

}  // namespace bloc
