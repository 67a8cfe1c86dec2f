/*
 * Keeps the process-wide channel registries, indexed by numeric ID and by UUID, and runs the
 * subscription, removal and settings steps of registration calls against them. One shared mutex
 * guards both maps, and each Channel's mutable fields are guarded by the channel's own mutex;
 * where both are held, the registry lock is taken first. A step that changes a channel notes it
 * for the journal while still under the locks. A step that changed nothing instead calls
 * AwaitChannelStored or AwaitClientStored before answering. IDs come from one atomic counter,
 * which store loads raise past the IDs they restore.
 */
#include "bloc/channels.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <unordered_map>

#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "utilz/logz.h"
#include "utilz/strings.h"

namespace bloc {

namespace {

// Guards both maps below; the atomic counter needs no lock.
utilz::SharedMutex channelMutex;
// Both maps hold the same ChannelPtr for a channel, and every insertion here adds it to both in
// one locked step.
std::unordered_map<uint32_t, ChannelPtr> channelsID ABSL_GUARDED_BY(channelMutex);
std::unordered_map<std::string, ChannelPtr> channelsUUID ABSL_GUARDED_BY(channelMutex);
// Holds the last ID handed out, 0 when none.
std::atomic<uint32_t> channelIDCounter{0};

// fetch_add returns the old value, so a counter at 0 yields ID 1 and is left at 1. The caller must
// insert the channel into both maps itself.
ChannelPtr newChannel(const std::string& uuid) {
  return std::make_shared<Channel>(channelIDCounter.fetch_add(1) + 1, uuid);
}

}  // namespace

bool Channel::HasMember(uint32_t somebodyID) const {
  utilz::ReaderLock lock(mu);
  return Somebodys.count(somebodyID) != 0;
}

std::vector<uint32_t> Channel::Members() const {
  utilz::ReaderLock lock(mu);
  return {Somebodys.begin(), Somebodys.end()};
}

bool Channel::IsDeleted() const {
  utilz::ReaderLock lock(mu);
  return Deleted;
}

// Returns a shared reference, so the caller keeps the channel after the registry lock is released.
ChannelPtr GetChannel(uint32_t id) {
  utilz::ReaderLock lock(channelMutex);
  auto it = channelsID.find(id);
  return it == channelsID.end() ? nullptr : it->second;
}

ChannelPtr GetChannelByUUID(const std::string& uuid) {
  utilz::ReaderLock lock(channelMutex);
  auto it = channelsUUID.find(uuid);
  return it == channelsUUID.end() ? nullptr : it->second;
}

// Order follows the unordered_map, so it is unspecified.
std::vector<ChannelPtr> AllChannels() {
  utilz::ReaderLock lock(channelMutex);
  std::vector<ChannelPtr> out;
  out.reserve(channelsID.size());
  for (const auto& [id, ch] : channelsID) out.push_back(ch);
  return out;
}

ChannelPtr RestoreChannelWithID(uint32_t id, const std::string& uuid) {
  utilz::WriterLock reg(channelMutex);
  auto ch = std::make_shared<Channel>(id, uuid);
  channelsID[id] = ch;
  channelsUUID[uuid] = ch;
  // Raises the counter to at least `id` so later new channels continue above it: with the counter
  // at 3 and id 7, the loop stores 7 and the next new channel gets 8. A failed
  // compare_exchange_weak reloads `seen`, and the loop stops once a value at or above `id` is
  // already stored.
  uint32_t seen = channelIDCounter.load();
  while (seen < id && !channelIDCounter.compare_exchange_weak(seen, id)) {
  }
  return ch;
}

ChannelPtr RestoreChannel(const std::string& uuid, const std::function<void(Channel&)>& init,
                          bool* created) {
  utilz::WriterLock reg(channelMutex);
  // A channel already registered is returned unchanged, and `init` is not called.
  if (auto it = channelsUUID.find(uuid); it != channelsUUID.end()) {
    *created = false;
    return it->second;
  }
  ChannelPtr ch = newChannel(uuid);
  // `init` runs under the writer lock before insertion, so no look-up sees the channel half
  // filled.
  init(*ch);
  channelsID[ch->ID] = ch;
  channelsUUID[uuid] = ch;
  *created = true;
  return ch;
}

utilz::Result<std::vector<uint32_t>> ProcessChannels(
    const std::vector<std::string>& channelUUIDs, const std::vector<ChannelMetadata>& adminMetadata,
    const std::vector<SomebodyChannelMetadata>& userMetadata, uint32_t userID) {
  // Checked first, so an empty UUID list succeeds even with mismatched metadata lengths or an
  // unknown user.
  if (channelUUIDs.empty()) return std::vector<uint32_t>{};
  if (userMetadata.size() != channelUUIDs.size()) {
    return utilz::Error::New("channelUUIDs and userMetadata length mismatch");
  }
  // An empty admin list keeps every channel's settings; any other length must match.
  if (!adminMetadata.empty() && adminMetadata.size() != channelUUIDs.size()) {
    return utilz::Error::New("channelUUIDs and adminMetadata length mismatch");
  }
  // All checks come before the loop, so an error leaves the registry and client untouched. Once
  // the loop starts, no error is returned.
  SomebodyPtr user = GetSomebody(userID);
  if (!user) return utilz::Error::New(fmt::format("user {} not found", userID));

  std::vector<uint32_t> ids;
  ids.reserve(channelUUIDs.size());
  for (size_t i = 0; i < channelUUIDs.size(); ++i) {
    // Trimmed, so "  room-1\t" and "room-1" name one channel; the look-up functions do not trim.
    std::string key(utilz::TrimSpace(channelUUIDs[i]));
    ChannelPtr ch;
    bool changed = false;
    {
      // Find-or-create runs under the writer lock, so two concurrent registrations of the same new
      // UUID create only one channel.
      utilz::WriterLock reg(channelMutex);
      if (auto it = channelsUUID.find(key); it != channelsUUID.end()) {
        ch = it->second;
      } else {
        utilz::Logv("CH", "created new channel: " + key);
        ch = newChannel(key);
        channelsID[ch->ID] = ch;
        channelsUUID[key] = ch;
        changed = true;
      }
      // Taken while the registry lock is still held, in registry-then-channel order; it makes the
      // compare and the replace one step.
      utilz::WriterLock cl(ch->mu);
      // Replaces the settings only when they differ, so repeating the same admin metadata is no
      // change; false and empty values still replace.
      if (!adminMetadata.empty() &&
          (ch->NotificationEnabled != adminMetadata[i].NotificationEnabled ||
           ch->Alias != adminMetadata[i].Alias)) {
        ch->NotificationEnabled = adminMetadata[i].NotificationEnabled;
        ch->Alias = adminMetadata[i].Alias;
        changed = true;
      }
      // insert reports false when the client was already a member.
      if (ch->Somebodys.insert(userID).second) changed = true;
      if (changed) NoteChannelChanged(ch->ID);
    }
    // Called after both locks are released.
    if (!changed) AwaitChannelStored(ch->ID);
    ids.push_back(ch->ID);
    // A UUID repeated in the list reaches this line once per occurrence, each time with that
    // entry's user metadata.
    user->SetChannelSettings(ch->ID, userMetadata[i]);  // notes the client when they differ
  }
  return ids;
}

SomebodyPtr ClientHelloTrusted(const std::string& user_uuid, const std::string& authChan,
                               const std::string& relayAlias,
                               const std::vector<std::string>& channelUUIDs,
                               const std::vector<ChannelMetadata>& adminMetadata,
                               const std::vector<SomebodyChannelMetadata>& userMetadata) {
  utilz::Logd("ClientHelloTrusted", "Somebody: " + user_uuid + " AuthChannel: " + authChan +
                                        " RelayAlias: " + relayAlias);
  // The client is created or activated before the channels are checked, so a failed
  // ProcessChannels still leaves it registered.
  SomebodyPtr s = CreateActivateSomebody(user_uuid);
  auto res = ProcessChannels(channelUUIDs, adminMetadata, userMetadata, s->ID);
  if (!res.ok()) {
    utilz::Loge("ClientHelloTrusted", "Failed to process channels: " + res.error().message());
    return nullptr;
  }
  // Replaces the list with this call's channels only; memberships from earlier registrations stay.
  s->SetChannels(std::move(res).value());
  s->SetRelayAlias(relayAlias);
  AwaitClientStored(s->ID);  // a registration that changed nothing still answers for it
  return s;
}

utilz::Error RemoveChannel(uint32_t userID, const std::string& uuid) {
  ChannelPtr ch = GetChannelByUUID(uuid);
  if (!ch) return utilz::Error::New("channel not found");
  // Membership is the only permission checked here.
  if (!ch->HasMember(userID)) return utilz::Error::New("user is not admin for this channel");
  bool removed = false;
  {
    utilz::WriterLock lock(ch->mu);
    // Only the first removal sets the flag and notes it. Later calls wait and still succeed, and
    // members and registry entries are kept.
    if (!ch->Deleted) {
      ch->Deleted = true;
      removed = true;
      NoteChannelChanged(ch->ID);
    }
  }
  if (!removed) AwaitChannelStored(ch->ID);
  utilz::Logv("CH", "RemoveChannel: user {} deleted channel {}", userID, uuid);
  return {};
}

utilz::Result<std::vector<uint32_t>> RegisterMoreChannels(
    uint32_t userID, const std::vector<std::string>& channelUUIDs,
    const std::vector<ChannelMetadata>& adminMetadata,
    const std::vector<SomebodyChannelMetadata>& userMetadata) {
  // Checked here too, so an unknown client gets this message rather than ProcessChannels's; the
  // client's Channels list is not updated.
  if (!GetSomebody(userID)) return utilz::Error::New("user not found");
  auto res = ProcessChannels(channelUUIDs, adminMetadata, userMetadata, userID);
  if (!res.ok()) return res;
  AwaitClientStored(userID);
  // Logs the requested count, which counts a repeated UUID each time.
  if (!res.value().empty()) {
    utilz::Logv("RegisterMoreChannels", "User {} successfully registered for {} channels", userID,
                channelUUIDs.size());
  }
  return res;
}

utilz::Error UpdateChannelMetadata(uint32_t userID, uint32_t channelID,
                                   const std::optional<SomebodyChannelMetadata>& userMetadata,
                                   const std::optional<ChannelMetadata>& adminMetadata) {
  SomebodyPtr s = GetSomebody(userID);
  if (!s) return utilz::Error::New("user not found");
  ChannelPtr ch = GetChannel(channelID);
  if (!ch) return utilz::Error::New("channel not found");
  // The user change needs the channel in the client's own list (IsMember). The admin change below
  // needs the client in the channel's member set (HasMember).
  if (!s->IsMember(channelID)) {
    return utilz::Error::New("user is not subscribed to this channel");
  }
  // Applied and awaited before the admin check, so a refused admin change returns with the user
  // change already kept.
  if (userMetadata) {
    s->SetChannelSettings(channelID, *userMetadata);
    AwaitClientStored(userID);
    utilz::Logd("UpdateChannelMetadata", "User {} updated preferences for channel {}", userID,
                channelID);
  }
  // Without an admin change, the call succeeds even when the client is no longer a member of the
  // channel.
  if (!adminMetadata) return {};
  if (!ch->HasMember(userID)) {
    return utilz::Error::New("user does not have admin rights for this channel");
  }
  bool changed = false;
  {
    utilz::WriterLock lock(ch->mu);
    if (ch->NotificationEnabled != adminMetadata->NotificationEnabled ||
        ch->Alias != adminMetadata->Alias) {
      ch->NotificationEnabled = adminMetadata->NotificationEnabled;
      ch->Alias = adminMetadata->Alias;
      changed = true;
      NoteChannelChanged(channelID);
    }
  }
  // As in ProcessChannels, an unchanged channel waits on any earlier change to it.
  if (!changed) AwaitChannelStored(channelID);
  utilz::Logd("UpdateChannelMetadata", "User {} (admin) updated channel {} settings", userID,
              channelID);
  return {};
}

void PrintChannels() {
  if (Config.NoRegistryDump) return;
  utilz::Logv("Channels", "Printing Channels");
  std::string out;
  {
    // The text is built under the registry and channel reader locks and written in one call after
    // they are released.
    utilz::ReaderLock reg(channelMutex);
    for (const auto& [id, ch] : channelsID) {
      utilz::ReaderLock cl(ch->mu);
      // Doubled braces are literal braces in fmt; the leading value is the map key, which equals
      // ch->ID.
      fmt::format_to(std::back_inserter(out),
                     "{}  {{ID:{} Uuid:{} NotificationEnabled:{} Alias:{} Somebodys:[{}] "
                     "Deleted:{}}}\n",
                     id, ch->ID, ch->Uuid, ch->NotificationEnabled, ch->Alias,
                     fmt::join(ch->Somebodys, " "), ch->Deleted);
    }
  }
  utilz::WriteStdout(out);
}

// Client state is not reset; channel IDs restart at 1.
void resetChannelsForTest() {
  utilz::WriterLock lock(channelMutex);
  channelsID.clear();
  channelsUUID.clear();
  channelIDCounter = 0;
}

}  // namespace bloc
