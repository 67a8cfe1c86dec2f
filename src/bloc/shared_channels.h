// The shared channel data store ("global share"): one client deposits a blob of
// channel data under a UUID, another fetches it once (single-use) or until it expires
// (multi-use). The relay never looks inside the data; a restart empties the store.
//
// The store is bounded by Config.ShareMaxEntries entries and Config.ShareMaxBytes
// bytes (UUIDs plus data); a store beyond either bound is refused with
// ErrGlobalShareStorageFull. Expired entries leave through fetches and the cleanup
// task, and are swept before a store is refused.
//
// Every operation takes sharedChannelMutex exclusively and no other lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "utilz/error.h"

namespace bloc {

// "global share storage full"
extern const utilz::Error ErrGlobalShareStorageFull;

inline constexpr int32_t kSharedDefaultExpirationMinutes = 15;
inline constexpr int32_t kSharedSingleUse = 1;
inline constexpr int32_t kSharedMultiUse = 2;

struct SharedChannelData {
  std::string Data;
  std::chrono::system_clock::time_point CreatedAt;
  std::chrono::system_clock::time_point ExpiresAt;
  int32_t Options = kSharedSingleUse;  // 1 single-use, 2 multi-use
};

// Stores `data` under `uuid`, replacing any entry there. Expiration 0 means 15
// minutes, a negative one gives an entry that is already expired; options 0 means
// single-use. Refuses with ErrGlobalShareStorageFull when the entry would take the
// store past one of its bounds (the entry it replaces does not count).
utilz::Error ShareChannelData(const std::string& uuid, std::string data, int32_t expirationMinutes,
                              int32_t options);
utilz::Error ShareChannelData(const std::string& uuid, std::string data, int32_t expirationMinutes,
                              int32_t options, std::chrono::system_clock::time_point now);

// The data under `uuid` while its entry is valid (up to and including ExpiresAt);
// nothing otherwise. A single-use entry is deleted by the fetch that returns it; an
// expired one by the fetch that finds it.
std::optional<std::string> GetSharedChannelData(const std::string& uuid);
std::optional<std::string> GetSharedChannelData(const std::string& uuid,
                                                std::chrono::system_clock::time_point now);

// Deletes every entry whose ExpiresAt lies before `now`; returns how many.
int cleanupSharedChannelData(std::chrono::system_clock::time_point now);

// Starts the cleanup task (every intervals.sharedCleanup, for the life of the
// process) and returns at once.
void StartSharedChannelCleanup();

// Entries and bytes held now.
struct SharedChannelUsage {
  int64_t entries = 0;
  int64_t bytes = 0;
};
SharedChannelUsage SharedChannelDataUsage();

// Empties the store and stops the cleanup task. Tests only.
void resetSharedChannelsForTest();

}  // namespace bloc
