/*
 * Snapshots the in-memory registry of clients and channels and restores it. Export walks channels
 * first, recording each channel's ID-to-UUID map and member IDs, then clients, whose channel IDs
 * are turned into UUIDs, and last fills channel memberships with client SUIDs; the same protobuf
 * values are then rendered as indented JSON. Import runs the same three passes in the same order:
 * channels by trimmed UUID, clients by SUID with channel references resolved to registry IDs, and
 * memberships last, once both ID maps exist. Files are written JSON first, and only the protobuf
 * form is read back.
 */
#include "bloc/persist.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/somebody.h"
#include "persistence/persistence.pb.h"
#include "utilz/files.h"
#include "utilz/json_text.h"
#include "utilz/logz.h"
#include "utilz/strings.h"

namespace bloc {

namespace {

constexpr std::string_view kTag = "PERSIST";
// Highest snapshot version this code writes and accepts; a record with no version field decodes as
// 0 and is accepted.
constexpr uint32_t kVersion = 1;

// RFC 3339 in the process's local time zone, whole seconds: "2026-12-15T08:30:00+01:00",
// or "Z" for a zero offset.
std::string rfc3339Local(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is the zone's offset east of UTC in seconds; e.g. 19800 gives 19800 / 3600 = 5 hours
  // and 19800 % 3600 / 60 = 30 minutes, so "+05:30".
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is printed on its own, so the magnitude is made positive before hours and minutes are
  // split; -10800 prints as "-03:00".
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, off % 3600 / 60);
}

}  // namespace

utilz::Result<StateBytes> ExportStateBytes() {
  // Stamps the snapshot with the current wall-clock time.
  return ExportStateBytes(std::chrono::system_clock::now());
}

utilz::Result<StateBytes> ExportStateBytes(std::chrono::system_clock::time_point now) {
  // Whole seconds: this one value feeds both exported_at_unix and the RFC 3339 string, so the two
  // forms agree.
  const std::time_t unix = std::chrono::system_clock::to_time_t(now);
  persistence::RelayStateExport pb;
  nlohmann::ordered_json somebodies = nlohmann::ordered_json::array();
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();

  // Channels first: their IDs, UUIDs and member IDs.
  std::vector<ChannelPtr> allChannels = AllChannels();
  // Channel ID to UUID, used to turn each client's channel IDs into UUIDs, since only UUIDs and
  // SUIDs are written.
  std::unordered_map<uint32_t, std::string> channelUUID;
  // Member IDs per channel, kept at the same index as the channel's record in pb, so the
  // membership pass can pair them once client SUIDs are known.
  std::vector<std::vector<uint32_t>> members;
  channelUUID.reserve(allChannels.size());
  members.reserve(allChannels.size());
  for (const ChannelPtr& ch : allChannels) {
    // Each channel's lock is held only while its own fields are copied; channels are not locked
    // together.
    utilz::ReaderLock lock(ch->mu);
    channelUUID[ch->ID] = ch->Uuid;
    members.emplace_back(ch->Somebodys.begin(), ch->Somebodys.end());
    persistence::ChannelSnapshot* c = pb.add_channels();
    c->set_uuid(ch->Uuid);
    c->set_notification_enabled(ch->NotificationEnabled);
    c->set_alias(ch->Alias);
    c->set_deleted(ch->Deleted);
  }

  // Then clients, with their channel entries by UUID.
  std::vector<SomebodyPtr> allSomebodys = AllSomebodys();
  std::unordered_map<uint32_t, std::string> suidOf;
  suidOf.reserve(allSomebodys.size());
  for (const SomebodyPtr& s : allSomebodys) {
    // Settings are read once into st, so every field below comes from the same read.
    const SomebodySettings st = s->Settings();
    suidOf[s->ID] = s->SUID;
    persistence::SomebodySnapshot* r = pb.add_somebodies();
    r->set_suid(s->SUID);
    r->set_fcm_token(st.fcmToken);
    r->set_fcm_token_error(st.fcmTokenError);
    r->set_relay_alias(st.relayAlias);
    for (uint32_t id : st.channels) {
      auto uuid = channelUUID.find(id);
      // A channel ID with no UUID fails the whole export, so no file is written from an
      // inconsistent registry.
      if (uuid == channelUUID.end()) {
        return utilz::Error::New(
            fmt::format("somebody {} references unknown channel ID {}", s->SUID, id));
      }
      persistence::SomebodyChannelEntry* e = r->add_channels();
      e->set_channel_uuid(uuid->second);
      auto md = st.channelSettings.find(id);
      // mutable_metadata creates the metadata message even when the client has no settings for
      // this channel, so every entry carries metadata, with defaults when md is missing.
      persistence::SomebodyChannelMetadataSnapshot* m = e->mutable_metadata();
      if (md != st.channelSettings.end()) {
        m->set_notification_enabled(md->second.NotificationEnabled);
        m->set_alias(md->second.Alias);
      }
    }
    r->set_last_acked_seq(s->delivery->LastAckedSeq());
    r->set_next_seq(s->delivery->NextSeq());
  }

  // Memberships are filled only now, when suidOf holds every exported client; member IDs not found
  // among the clients are dropped without error.
  for (int i = 0; i < pb.channels_size(); ++i) {
    for (uint32_t id : members[static_cast<size_t>(i)]) {
      if (auto suid = suidOf.find(id); suid != suidOf.end()) {
        pb.mutable_channels(i)->add_somebody_suids(suid->second);
      }
    }
  }
  pb.set_version(kVersion);
  pb.set_relay_id(Config.RelayID);
  pb.set_exported_at_unix(unix);

  // The JSON form carries the same values.
  for (const persistence::SomebodySnapshot& r : pb.somebodies()) {
    nlohmann::ordered_json j;
    j["suid"] = r.suid();
    if (!r.fcm_token().empty()) j["fcm_token"] = r.fcm_token();
    if (r.fcm_token_error()) j["fcm_token_error"] = true;
    if (!r.relay_alias().empty()) j["relay_alias"] = r.relay_alias();
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const persistence::SomebodyChannelEntry& e : r.channels()) {
      nlohmann::ordered_json md;
      md["notification_enabled"] = e.metadata().notification_enabled();
      if (!e.metadata().alias().empty()) md["alias"] = e.metadata().alias();
      nlohmann::ordered_json entry;
      entry["channel_uuid"] = e.channel_uuid();
      entry["metadata"] = std::move(md);
      entries.push_back(std::move(entry));
    }
    j["channels"] = std::move(entries);
    j["last_acked_seq"] = r.last_acked_seq();
    j["next_seq"] = r.next_seq();
    somebodies.push_back(std::move(j));
  }
  // Channels likewise leave out an empty alias and a false deleted flag, but always carry
  // notification_enabled and the SUID array, empty or not.
  for (const persistence::ChannelSnapshot& c : pb.channels()) {
    nlohmann::ordered_json j;
    j["uuid"] = c.uuid();
    j["notification_enabled"] = c.notification_enabled();
    if (!c.alias().empty()) j["alias"] = c.alias();
    nlohmann::ordered_json suids = nlohmann::ordered_json::array();
    for (const std::string& suid : c.somebody_suids()) suids.push_back(suid);
    j["somebody_suids"] = std::move(suids);
    if (c.deleted()) j["deleted"] = true;
    channels.push_back(std::move(j));
  }
  // ordered_json keeps insertion order, so keys appear exactly in the order they are set here.
  nlohmann::ordered_json root;
  root["version"] = kVersion;
  root["relay_id"] = pb.relay_id();
  // The cast gives the JSON number a fixed 64-bit type whatever time_t is.
  root["exported_at_unix"] = static_cast<int64_t>(unix);
  root["exported_at"] = rfc3339Local(unix);
  root["somebodies"] = std::move(somebodies);
  root["channels"] = std::move(channels);

  // Both encodings are produced before returning, so a caller gets both or an error and writes
  // neither.
  StateBytes out;
  try {
    out.json = utilz::IndentedJSON(root);
  } catch (const std::exception& e) {
    return utilz::Error::Wrap("failed to marshal JSON", utilz::Error::New(e.what()));
  }
  if (!pb.SerializeToString(&out.protobuf)) {
    return utilz::Error::Wrap("failed to marshal protobuf",
                              utilz::Error::New("protobuf serialization failed"));
  }
  utilz::Logp(kTag, fmt::format("Exported state: {} somebodies, {} channels", pb.somebodies_size(),
                                pb.channels_size()));
  return out;
}

utilz::Error writeFiles(const std::string& basePath, std::string_view json,
                        std::string_view protobuf) {
  // Only the directory part of basePath is created; a bare file name has an empty parent and skips
  // this step.
  std::string dir = std::filesystem::path(basePath).parent_path().string();
  if (!dir.empty()) {
    if (utilz::Error err = utilz::MakeDirs(dir, 0755)) {
      return utilz::Error::Wrap(fmt::format("failed to create directory {}", dir), err);
    }
  }
  // JSON is written before the protobuf and the loop stops at the first failure, so when the JSON
  // write fails, the .pb file, the one import reads, stays as it was.
  for (auto [name, data] : {std::pair{basePath + ".json", json}, {basePath + ".pb", protobuf}}) {
    // Snapshots name every client with its device token and channels: owner only.
    if (utilz::Error err = utilz::ReplaceFile(name, data, 0600)) {
      return utilz::Error::Wrap(fmt::format("failed to write {}", name), err);
    }
  }
  return {};
}

utilz::Error ExportStateToFile(const std::string& basePath) {
  utilz::Logp(kTag, "Exporting state to " + basePath);
  // Exporting before touching any file means a registry error leaves both previous files in place.
  utilz::Result<StateBytes> bytes = ExportStateBytes();
  if (!bytes.ok()) return utilz::Error::Wrap("failed to export state", bytes.error());
  if (utilz::Error err = writeFiles(basePath, bytes.value().json, bytes.value().protobuf)) {
    return utilz::Error::Wrap("failed to write state files", err);
  }
  // {{ and }} are literal braces in fmt, so the log reads base.{json,pb}.
  utilz::Logp(kTag, fmt::format("State written to {}.{{json,pb}}", basePath));
  return {};
}

namespace {

// Why a client record of a snapshot cannot be restored; empty when it can. Numbers
// stay far below the wrap of the 64-bit counter, and nothing was acknowledged that
// was never numbered.
std::string badSomebodyRecord(const persistence::SomebodySnapshot& r) {
  if (r.suid().empty()) return "empty suid";
  // The bound of 2^62 keeps later increments far from wrapping; a next_seq of UINT64_MAX is
  // refused here.
  if (r.next_seq() > kMaxSnapshotSeq) {
    return fmt::format("next_seq {} is above {}", r.next_seq(), kMaxSnapshotSeq);
  }
  // With next 0 the bound becomes 1, so only acked 0 passes; next 5 with acked 9 fails (9 >= 5);
  // next 7 with acked 6 passes.
  if (r.last_acked_seq() >= std::max<uint64_t>(r.next_seq(), 1)) {
    return fmt::format("last_acked_seq {} is not below next_seq {}", r.last_acked_seq(),
                       r.next_seq());
  }
  return "";
}

// Trimming both where channels are keyed and where clients refer to them makes " room" and "room"
// the same channel.
std::string trimmedUUID(const std::string& uuid) { return std::string(utilz::TrimSpace(uuid)); }

}  // namespace

utilz::Error ImportStateBytes(std::string_view bytes) {
  persistence::RelayStateExport pb;
  // The size check comes before ParseFromArray, which takes an int length; kMaxStateFileBytes (256
  // MiB) fits in int, so the cast cannot truncate.
  if (bytes.size() > kMaxStateFileBytes ||
      !pb.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return utilz::Error::Wrap("failed to unmarshal state",
                              utilz::Error::New("not a valid RelayStateExport"));
  }
  // A missing version field reads as 0 and is accepted; a refused version returns before any
  // record is touched.
  if (pb.version() > kVersion) {
    return utilz::Error::New(
        fmt::format("unsupported export version {} (max supported: {})", pb.version(), kVersion));
  }

  // Records that cannot be trusted are refused one by one, each with a log line.
  int newChannels = 0, newSomebodies = 0;
  // Trimmed UUID to registry channel ID, filled for new and already registered channels alike, so
  // clients can refer to either.
  std::unordered_map<std::string, uint32_t> channelID;
  for (const persistence::ChannelSnapshot& c : pb.channels()) {
    const std::string uuid = trimmedUUID(c.uuid());
    if (uuid.empty()) {
      utilz::Loge(kTag, "Refusing channel record: empty uuid");
      continue;
    }
    // The check uses the trimmed UUID, so "room" after "  room  " counts as listed twice.
    if (channelID.contains(uuid)) {
      utilz::Loge(kTag, fmt::format("Refusing channel record {}: listed twice", uuid));
      continue;
    }
    bool created = false;
    // created reports whether a new channel was registered; only those count toward the logged
    // total.
    ChannelPtr ch = RestoreChannel(
        uuid,
        [&](Channel& n) {
          utilz::WriterLock lock(n.mu);
          n.NotificationEnabled = c.notification_enabled();
          n.Alias = c.alias();
          n.Deleted = c.deleted();
        },
        &created);
    if (created) {
      ++newChannels;
    } else {
      utilz::Logd(kTag, "Skipping channel {} (already exists)", uuid);
    }
    channelID[uuid] = ch->ID;
  }

  // SUID to registry ID, including clients that already existed, so the membership pass links them
  // too.
  std::unordered_map<std::string, uint32_t> somebodyID;
  for (const persistence::SomebodySnapshot& r : pb.somebodies()) {
    // A refused record is never entered into somebodyID, so it gets no memberships, and a later
    // record with the same SUID is checked on its own.
    if (std::string why = badSomebodyRecord(r); !why.empty()) {
      utilz::Loge(kTag, fmt::format("Refusing somebody record {}: {}", r.suid(), why));
      continue;
    }
    if (somebodyID.contains(r.suid())) {
      utilz::Loge(kTag, fmt::format("Refusing somebody record {}: listed twice", r.suid()));
      continue;
    }
    bool created = false;
    SomebodyPtr s = RestoreSomebody(
        r.suid(),
        [&](Somebody& n) {
          SomebodySettings st;
          st.fcmToken = r.fcm_token();
          st.fcmTokenError = r.fcm_token_error();
          st.relayAlias = r.relay_alias();
          for (const persistence::SomebodyChannelEntry& e : r.channels()) {
            const std::string uuid = trimmedUUID(e.channel_uuid());
            auto id = channelID.find(uuid);
            if (id == channelID.end()) {
              utilz::Logd(kTag,
                          "Somebody {} references unknown channel {}, skipping "
                          "channel",
                          r.suid(), uuid);
              continue;
            }
            // Duplicates are found by registry ID after trimming and lookup, so " room" after
            // "room" is dropped and the first entry's metadata is kept.
            if (std::find(st.channels.begin(), st.channels.end(), id->second) !=
                st.channels.end()) {
              utilz::Loge(kTag, fmt::format("Somebody {} lists channel {} twice, keeping the first",
                                            r.suid(), uuid));
              continue;
            }
            st.channels.push_back(id->second);
            // An entry without metadata gets no channelSettings entry, unlike an export, which
            // always writes metadata.
            if (e.has_metadata()) {
              st.channelSettings[id->second] = {e.metadata().notification_enabled(),
                                                e.metadata().alias()};
            }
          }
          n.RestoreSettings(std::move(st));
          // Number 0 marks a live message: a snapshot without numbers starts at 1.
          n.delivery->RestoreNumbers(std::max<uint64_t>(r.next_seq(), 1), r.last_acked_seq());
        },
        &created);
    if (created) {
      ++newSomebodies;
    } else {
      utilz::Logd(kTag, "Skipping somebody {} (already exists)", r.suid());
    }
    somebodyID[r.suid()] = s->ID;
  }

  // Memberships come last, when somebodyID holds every accepted client. The channel is looked up
  // by trimmed UUID, so a repeated channel record adds its SUIDs to the same channel, and SUIDs of
  // refused or absent clients are skipped.
  for (const persistence::ChannelSnapshot& c : pb.channels()) {
    ChannelPtr ch = GetChannelByUUID(trimmedUUID(c.uuid()));
    if (!ch) continue;
    utilz::WriterLock lock(ch->mu);
    for (const std::string& suid : c.somebody_suids()) {
      if (auto id = somebodyID.find(suid); id != somebodyID.end()) ch->Somebodys.insert(id->second);
    }
  }
  // The counts cover only records that were newly created, so a repeated import logs 0 and 0.
  utilz::Logp(kTag, fmt::format("Imported state: {} somebodies, {} channels (from relay_id={}, "
                                "exported_at={})",
                                newSomebodies, newChannels, pb.relay_id(), pb.exported_at_unix()));
  return {};
}

utilz::Error ImportStateFromFile(const std::string& basePath) {
  const std::string file = basePath + ".pb";
  utilz::Logp(kTag, "Importing state from " + file);
  // Reads at most kMaxStateFileBytes; a larger file is an error from ReadRegularFile, before any
  // of it is decoded.
  utilz::Result<std::string> data = utilz::ReadRegularFile(file, kMaxStateFileBytes);
  if (!data.ok()) {
    return utilz::Error::Wrap(fmt::format("failed to read state file {}", file), data.error());
  }
  return ImportStateBytes(data.value());
}

utilz::Error ImportStateFromFileIfExists(const std::string& basePath) {
  const std::string file = basePath + ".pb";
  struct stat st;
  // Only ENOENT means a fresh start; any other stat failure falls through to ImportStateFromFile,
  // which reports its own read error.
  if (::stat(file.c_str(), &st) != 0 && errno == ENOENT) {
    utilz::Logp(kTag, "No state file found at " + file + ", starting fresh");
    return {};
  }
  return ImportStateFromFile(basePath);
}

}  // namespace bloc
