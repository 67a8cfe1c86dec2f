/*
 * Converts stored client and channel settings to and from JSON text with nlohmann::json. Each
 * record kind has one writer and one parser, and both use the same key names. The parsers require
 * every key with its exact JSON type and turn any parse or type failure into a returned error
 * instead of letting it throw.
 */
#include "store/records.h"

#include <nlohmann/json.hpp>

namespace store {

std::string ClientRecord(const bloc::StoredClient& c) {
  nlohmann::json j;
  j["alias"] = c.relayAlias;
  j["fcm_token"] = c.fcmToken;
  j["fcm_token_error"] = c.fcmTokenError;
  j["channels"] = c.channels;
  nlohmann::json settings = nlohmann::json::array();
  for (const auto& s : c.channelSettings) {
    // Each setting is an object read back by key, not by position, and the array keeps the order
    // of channelSettings.
    settings.push_back({{"channel", s.channelID},
                        {"notification_enabled", s.notificationEnabled},
                        {"alias", s.alias}});
  }
  j["channel_settings"] = std::move(settings);
  j["cert_fingerprint"] = c.certFingerprint;
  return j.dump();
}

utilz::Error ParseClientRecord(std::string_view record, bloc::StoredClient* c) {
  try {
    nlohmann::json j = nlohmann::json::parse(record);
    // If a later key fails, the fields assigned before it stay changed in *c even though an error
    // is returned.
    c->relayAlias = j.at("alias").get<std::string>();
    c->fcmToken = j.at("fcm_token").get<std::string>();
    c->fcmTokenError = j.at("fcm_token_error").get<bool>();
    // Throws a json exception, caught below, when channels is not an array of numbers.
    c->channels = j.at("channels").get<std::vector<uint32_t>>();
    // Clearing first makes a reused StoredClient take exactly the parsed settings instead of
    // keeping old ones appended to.
    c->channelSettings.clear();
    for (const auto& e : j.at("channel_settings")) {
      c->channelSettings.push_back({e.at("channel").get<uint32_t>(),
                                    e.at("notification_enabled").get<bool>(),
                                    e.at("alias").get<std::string>()});
    }
    c->certFingerprint = j.at("cert_fingerprint").get<std::string>();
  } catch (const nlohmann::json::exception& e) {
    return utilz::Error::New(std::string("malformed client record: ") + e.what());
  }
  return {};
}

std::string ChannelRecord(const bloc::StoredChannel& c) {
  nlohmann::json j;
  j["notification_enabled"] = c.notificationEnabled;
  j["alias"] = c.alias;
  j["deleted"] = c.deleted;
  j["members"] = c.members;
  return j.dump();
}

utilz::Error ParseChannelRecord(std::string_view record, bloc::StoredChannel* c) {
  try {
    nlohmann::json j = nlohmann::json::parse(record);
    c->notificationEnabled = j.at("notification_enabled").get<bool>();
    c->alias = j.at("alias").get<std::string>();
    c->deleted = j.at("deleted").get<bool>();
    c->members = j.at("members").get<std::vector<uint32_t>>();
  } catch (const nlohmann::json::exception& e) {
    return utilz::Error::New(std::string("malformed channel record: ") + e.what());
  }
  return {};
}

}  // namespace store
