/*
 * Builds the messaging service's Dispatch and holds the bodies of its unary methods. addUnary
 * parses each request and runs the body through the unary interceptor chain in serveUnary, then
 * answers. When a journal is present, the answer waits until the call's changes are durable. A
 * body reports an application failure in the response's success and error fields with an OK
 * status. A non-OK status, from ContextCheck or from cluster resolution, becomes the call's status
 * and no response is written. GetMessages checks authorization and client id before handing the
 * call to DeliveryStream; the attachment methods come from their own handlers.
 */
#include "service/handlers.h"

#include <fmt/format.h>
#include <google/protobuf/text_format.h>

#include <chrono>

#include "bloc/actions.h"
#include "bloc/channels.h"
#include "bloc/cluster.h"
#include "bloc/journal.h"
#include "bloc/notify.h"
#include "bloc/receiving.h"
#include "bloc/shared_channels.h"
#include "service/attachment_calls.h"
#include "service/delivery_stream.h"
#include "service/interceptors.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/strings.h"

namespace service {

namespace {

// What a caller is told when the store did not take its changes.
constexpr std::string_view kNotStored = "relay storage unavailable, try again";

// Marks `resp` as refused: `success` false and `error` set, for the fields it has.
void refuseUnstored(google::protobuf::Message* resp) {
  // Uses reflection so one function serves every response type. Each field is set only if it
  // exists with the expected type, so a response without "error" still gets success=false.
  const google::protobuf::Descriptor* d = resp->GetDescriptor();
  const google::protobuf::Reflection* r = resp->GetReflection();
  if (const auto* f = d->FindFieldByName("success");
      f && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_BOOL) {
    r->SetBool(resp, f, false);
  }
  if (const auto* f = d->FindFieldByName("error");
      f && f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_STRING) {
    r->SetString(resp, f, std::string(kNotStored));
  }
}

// Answers a unary call: counts it and finishes it with `status`, and with `resp` when
// the status is OK.
void answer(transport::Call& call, std::string_view method, const transport::Status& status,
            const google::protobuf::Message& resp) {
  // Each unary answer is counted once, under its method and final code. The response body is
  // written only for an OK status, and the Write's result is ignored because Finish follows right
  // away.
  utilz::metrics::CountCall(method, status.code);
  if (IsOK(status)) call.Write(resp.SerializeAsString(), [](bool) {});
  call.Finish(status);
}

// Runs `body` through the unary chain of `method` and answers the call: at once, or,
// with a store, once the changes the body made are committed (the answer goes out from
// the journal's writer; no thread waits). When they could not be committed the response
// says so.
void serveUnary(std::shared_ptr<transport::Call> call, std::string_view method,
                const google::protobuf::Message& req,
                std::shared_ptr<google::protobuf::Message> resp, const UnaryBody& body) {
  // The ticket range is cleared before the chain, so CallTickets afterwards covers only what this
  // body recorded. Clearing it again after reading leaves nothing behind for the next call.
  bloc::ResetCallTickets();
  transport::Status status = RunUnaryChain(*call, methodPath(method), req, body);
  const bloc::TicketRange tickets = bloc::CallTickets();
  bloc::ResetCallTickets();
  bloc::Journal* journal = bloc::CurrentJournal();
  // A last ticket of 0 is taken as "nothing committed". A non-OK status is also answered at once,
  // since there are no changes to wait for.
  if (journal == nullptr || tickets.last == 0 || !IsOK(status)) {
    answer(*call, method, status, *resp);
    return;
  }
  journal->WhenDurable(
      tickets, [call = std::move(call), resp = std::move(resp), status, method](utilz::Error err) {
        if (err) {
          utilz::Loge(method, fmt::format("Answering with an error: {}", err.message()));
          // The status stays as it was, so the caller gets OK with success=false and kNotStored in
          // the response instead of a transport error.
          refuseUnstored(resp.get());
        }
        answer(*call, method, status, *resp);
      });
}

// The body of a unary method: fills `resp` from `req`; a status other than OK is the
// call's answer instead.
template <typename Req, typename Resp>
using Body = transport::Status (*)(transport::Call& call, const Req& req, Resp* resp,
                                   const std::optional<AuthInfo>& auth);

// Serves `name` with `body`. A request that does not parse is answered UNIMPLEMENTED
// with no message and not counted, as libgrpc++ answers it for a typed method.
template <typename Req, typename Resp>
void addUnary(Dispatch* dispatch, std::string_view name, Body<Req, Resp> body) {
  dispatch->Add(methodPath(name), transport::Requests::kOne,
                [name, body](std::shared_ptr<transport::Call> call, std::string request) {
                  Req req;
                  // A parse failure is finished directly, bypassing answer(), so it is not counted
                  // and matches what a typed method would answer.
                  if (!req.ParseFromString(request)) {
                    call->Finish({transport::kUnimplemented, ""});
                    return;
                  }
                  auto resp = std::make_shared<Resp>();
                  // c refers to the Call owned by the shared_ptr moved into serveUnary, so the
                  // body can still reach it after the move.
                  transport::Call& c = *call;
                  serveUnary(std::move(call), name, req, resp,
                             [&](const std::optional<AuthInfo>& auth) {
                               return body(c, req, resp.get(), auth);
                             });
                });
}

// A stream refused before its handler ran: counts it and finishes it at once.
void refuse(transport::Call& call, std::string_view method, const transport::Status& status) {
  utilz::metrics::CountCall(method, status.code);
  call.Finish(status);
}

std::string compactText(const google::protobuf::Message& m) { return m.ShortDebugString(); }

std::string onOff(bool b) { return b ? "ON" : "OFF"; }
std::string orNone(const std::string& s) { return s.empty() ? "<none>" : s; }

// Three parallel lists: index i of each belongs to the same subscription.
struct Subscriptions {
  std::vector<std::string> uuids;
  std::vector<bloc::ChannelMetadata> admin;
  std::vector<bloc::SomebodyChannelMetadata> user;
};

// The three parallel lists of a registration, one debug line per entry.
Subscriptions subscriptions(
    const google::protobuf::RepeatedPtrField<messaging::ChannelSubscription>& subs,
    std::string_view tag) {
  Subscriptions out;
  for (const messaging::ChannelSubscription& s : subs) {
    out.uuids.emplace_back(utilz::TrimSpace(s.uuid()));
    out.user.push_back({s.user_metadata().notification_enabled(), s.user_metadata().alias()});
    // The admin part's notification_allowed fills the ChannelMetadata flag that the debug line
    // prints as AdminNotif.
    out.admin.push_back({s.admin_metadata().notification_allowed(), s.admin_metadata().alias()});
  }
  for (size_t i = 0; i < out.uuids.size(); ++i) {
    utilz::Logd(tag,
                "Chan[{}] UUID={} AdminNotif={} AdminAlias={} UserNotif={} "
                "UserAlias={}",
                i, out.uuids[i], onOff(out.admin[i].NotificationEnabled),
                orNone(out.admin[i].Alias), onOff(out.user[i].NotificationEnabled),
                orNone(out.user[i].Alias));
  }
  return out;
}

// Copies the request's data into a shared immutable string, so the stored message does not depend
// on the request's lifetime.
std::shared_ptr<const std::string> payload(const std::string& data) {
  return std::make_shared<const std::string>(data);
}

transport::Status registerClient(transport::Call& call, const messaging::RegisterRequest& req,
                                 messaging::RegisterResponse* resp,
                                 const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "RegisterClient";
  // The copy without the credential is built only when verbose logging is on.
  if (utilz::LogLevel <= utilz::kLogVerbose) {
    messaging::RegisterRequest shown = req;
    shown.clear_auth_token();  // a credential: never logged
    utilz::Logd(kTag, "Received: " + compactText(shown));
  }
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  Subscriptions subs = subscriptions(req.channel_subscriptions(), kTag);
  bloc::SomebodyPtr s;
  // An empty user UUID, or a client that ClaimClient rejects, leaves s empty: the reply is OK with
  // success unset and no token.
  if (req.user_uuid().empty()) {
    utilz::Loge(kTag, "Refused registration without a user UUID");
  } else if (ClaimClient(auth, req.user_uuid())) {
    // With a cluster, the registration must be resolved first. If that fails, the call ends
    // UNAVAILABLE and ClientHelloTrusted is never reached.
    if (bloc::Cluster* c = bloc::CurrentCluster()) {
      if (utilz::Error err = c->ResolveRegistration(req.user_uuid(), subs.uuids)) {
        utilz::Loge(kTag, fmt::format("Registration not resolved: {}", err.message()));
        return {transport::kUnavailable, std::string(kNotStored)};
      }
    }
    s = bloc::ClientHelloTrusted(req.user_uuid(), req.auth_channel(), req.relay_alias(), subs.uuids,
                                 subs.admin, subs.user);
  }
  if (s) {
    // Reading the FCM error flag also clears it, so an error is reported in a single response. An
    // error takes precedence over a valid token, and a valid token over none.
    const bool hadError = s->GetAndClearFCMTokenError();
    const bloc::Somebody::View v = s->Read();
    const bool hasToken = v.hasToken;
    resp->set_success(true);
    // The token is the relay ID with a fixed prefix; ID 42 gives "auth-token42".
    resp->set_token(fmt::format("auth-token{}", s->ID));
    resp->set_relay_client_id(s->ID);
    for (uint32_t id : v.channels) resp->add_channels(id);
    resp->set_fcm_token_provided(hasToken);
    resp->set_fcm_status(hadError   ? messaging::FCM_ERROR
                         : hasToken ? messaging::FCM_VALID
                                    : messaging::FCM_NONE);
  }
  utilz::Logd(kTag, "Response: " + compactText(*resp));
  return {};
}

transport::Status sendMessage(transport::Call& call, const messaging::Message& req,
                              messaging::SendResponse* resp, const std::optional<AuthInfo>& auth) {
  if (transport::Status st = ContextCheck(call, "SendMessage"); !IsOK(st)) return st;
  bloc::Message m;
  // The sender ID comes from ActingClientID, given the caller's auth and the ID the request names.
  m.FromRlyUserId = ActingClientID(auth, req.from_rly_user_id(), "SendMessage");
  m.ToRlyChanId = req.to_rly_chan_id();
  m.Options = req.options();
  m.Data = payload(req.data());
  m.SenderUuid = req.sender_uuid();
  m.SenderCounter = req.sender_counter();
  resp->set_error(bloc::SendMessageToChannel(&m));
  return {};
}

transport::Status sendMessageOne(transport::Call& call, const messaging::MessageOne& req,
                                 messaging::SendResponse* resp,
                                 const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "SendMessageOne";
  utilz::Logd(kTag, "Received message from client {} for channel {} to user {}",
              req.from_rly_user_id(), req.to_rly_chan_id(), req.to_rly_user_id());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  bloc::MessageOne m;
  m.FromRlyUserId = ActingClientID(auth, req.from_rly_user_id(), kTag);
  m.ToRlyUserId = req.to_rly_user_id();
  m.ToRlyChanId = req.to_rly_chan_id();
  m.Data = payload(req.data());
  m.SenderUuid = req.sender_uuid();
  m.SenderCounter = req.sender_counter();
  resp->set_error(bloc::SendMessageToOne(&m));
  return {};
}

transport::Status ackMessages(transport::Call& call, const messaging::AckRequest& req,
                              messaging::AckResponse* resp, const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "AckMessages";
  utilz::Logd(kTag, "Received ack from client {} up to seq {}", req.rly_user_id(), req.last_seq());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  bloc::AckResult r =
      bloc::AckMessages(ActingClientID(auth, req.rly_user_id(), kTag), req.last_seq());
  resp->set_success(r.error.empty());
  resp->set_error(r.error);
  resp->set_cleared_count(r.cleared);
  return {};
}

transport::Status shareFCMToken(transport::Call& call, const messaging::ShareFCMTokenRequest& req,
                                messaging::ShareFCMTokenResponse* resp,
                                const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "ShareFCMToken";
  utilz::Logd(kTag, "Received token for client {}", req.rly_user_id());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  auto [ok, error] =
      bloc::ShareFCMToken(ActingClientID(auth, req.rly_user_id(), kTag), req.fcm_token());
  resp->set_success(ok);
  resp->set_error(error);
  return {};
}

transport::Status shareChannel(transport::Call& call, const messaging::ShareChannelRequest& req,
                               messaging::ShareChannelResponse* resp,
                               const std::optional<AuthInfo>&) {
  constexpr std::string_view kTag = "ShareChannel";
  utilz::Logd(kTag, "Received share channel request for UUID: " + req.uuid());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  // The checks run in order and only the first failing one sets error. options must lie in 0..2,
  // so 3 or -1 is refused before anything is stored.
  if (!bloc::Config.GlobalShare) {
    resp->set_error("global share feature is not enabled");
  } else if (req.uuid().empty()) {
    resp->set_error("uuid cannot be empty");
  } else if (req.options() < 0 || req.options() > 2) {
    resp->set_error("options must be 0 (default=single-use), 1 (single-use), or 2 (multi-use)");
  } else if (utilz::Error err = bloc::ShareChannelData(req.uuid(), req.data(),
                                                       req.expiration_minutes(), req.options())) {
    resp->set_error(err.message());
  } else {
    resp->set_success(true);
  }
  return {};
}

transport::Status getChannel(transport::Call& call, const messaging::GetChannelRequest& req,
                             messaging::GetChannelResponse* resp, const std::optional<AuthInfo>&) {
  constexpr std::string_view kTag = "GetChannel";
  utilz::Logd(kTag, "Received get channel request for UUID: " + req.uuid());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  if (!bloc::Config.GlobalShare) {
    resp->set_error("global share feature is not enabled");
  } else if (req.uuid().empty()) {
    resp->set_error("uuid cannot be empty");
  } else if (std::optional<std::string> data = bloc::GetSharedChannelData(req.uuid());
             !data || data->empty()) {
    resp->set_error("channel data not found or expired");
  } else {
    resp->set_success(true);
    resp->set_data(std::move(*data));
  }
  return {};
}

transport::Status removeChannel(transport::Call& call, const messaging::RemoveChannelRequest& req,
                                messaging::RemoveChannelResponse* resp,
                                const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "RemoveChannel";
  utilz::Logd(kTag, "Received remove channel request for UUID: {} from user: {}",
              req.channel_uuid(), req.rly_user_id());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  // An ID of 0 is refused before ActingClientID or the store is consulted.
  if (req.rly_user_id() == 0) {
    resp->set_error("relay_client_id cannot be 0");
  } else if (req.channel_uuid().empty()) {
    resp->set_error("channel uuid cannot be empty");
  } else if (utilz::Error err = bloc::RemoveChannel(ActingClientID(auth, req.rly_user_id(), kTag),
                                                    req.channel_uuid())) {
    resp->set_error(err.message());
  } else {
    resp->set_success(true);
  }
  return {};
}

transport::Status registerMoreChannels(transport::Call& call,
                                       const messaging::RegisterMoreChannelsRequest& req,
                                       messaging::RegisterMoreChannelsResponse* resp,
                                       const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "RegisterMoreChannels";
  utilz::Logd(kTag, "Received register more channels request for user: {} with {} channels",
              req.relay_client_id(), req.channel_subscriptions_size());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  if (req.relay_client_id() == 0) {
    resp->set_error("relay_client_id cannot be 0");
    return {};
  }
  if (req.channel_subscriptions().empty()) {
    resp->set_error("channel_subscriptions cannot be empty");
    return {};
  }
  Subscriptions subs = subscriptions(req.channel_subscriptions(), kTag);
  const uint32_t acting = ActingClientID(auth, req.relay_client_id(), kTag);
  // Channels are resolved with the cluster only when one is configured and the acting client
  // exists. The empty first argument passes no user UUID, only the channel UUIDs.
  if (bloc::Cluster* c = bloc::CurrentCluster(); c && bloc::GetSomebody(acting)) {
    if (utilz::Error err = c->ResolveRegistration("", subs.uuids)) {
      utilz::Loge(kTag, fmt::format("Channels not resolved: {}", err.message()));
      return {transport::kUnavailable, std::string(kNotStored)};
    }
  }
  auto res = bloc::RegisterMoreChannels(acting, subs.uuids, subs.admin, subs.user);
  if (!res.ok()) {
    resp->set_error(res.error().message());
  } else {
    resp->set_success(true);
    for (uint32_t id : res.value()) resp->add_channel_ids(id);
  }
  return {};
}

transport::Status updateChannel(transport::Call& call, const messaging::UpdateChannelRequest& req,
                                messaging::UpdateChannelResponse* resp,
                                const std::optional<AuthInfo>& auth) {
  constexpr std::string_view kTag = "UpdateChannel";
  utilz::Logd(kTag, "User {} updating channel {}", req.relay_client_id(), req.channel_id());
  if (transport::Status st = ContextCheck(call, kTag); !IsOK(st)) return st;
  // A metadata part the request leaves out is passed as nullopt instead of a default-filled value.
  std::optional<bloc::SomebodyChannelMetadata> user;
  std::optional<bloc::ChannelMetadata> admin;
  if (req.has_user_metadata()) {
    user = bloc::SomebodyChannelMetadata{req.user_metadata().notification_enabled(),
                                         req.user_metadata().alias()};
  }
  if (req.has_admin_metadata()) {
    admin = bloc::ChannelMetadata{req.admin_metadata().notification_allowed(),
                                  req.admin_metadata().alias()};
  }
  if (utilz::Error err = bloc::UpdateChannelMetadata(
          ActingClientID(auth, req.relay_client_id(), kTag), req.channel_id(), user, admin)) {
    utilz::Logd(kTag, "Error: " + err.message());
    resp->set_error(err.message());
  } else {
    resp->set_success(true);
  }
  return {};
}

transport::Status cancelAttachment(transport::Call& call,
                                   const messaging::CancelAttachmentRequest& req,
                                   messaging::SendResponse* resp,
                                   const std::optional<AuthInfo>& auth) {
  return CancelAttachmentCall(call, req, auth, resp);
}

transport::Status knockKnock(transport::Call& call, const messaging::KnockKnockRequest& req,
                             messaging::KnockKnockResponse* resp, const std::optional<AuthInfo>&) {
  if (transport::Status st = ContextCheck(call, "KnockKnock"); !IsOK(st)) return st;
  utilz::Logd("KnockKnockTrusted", "from somebody: " + req.user_uuid());
  resp->set_success(true);
  resp->set_message("your words, kept only for you");
  // Seconds since the Unix epoch, taken from the system clock.
  resp->set_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count());
  return {};
}

void getMessages(std::shared_ptr<transport::Call> call, std::string request) {
  std::optional<AuthInfo> auth;
  // Refusals happen in a fixed order: stream authorization, then parsing, then the client-ID
  // check. Each is counted and finished by refuse(). Unlike the unary methods, a parse failure
  // here ends INTERNAL.
  if (transport::Status refused = AuthorizeStream(*call, methodPath("GetMessages"), &auth);
      !IsOK(refused)) {
    refuse(*call, "GetMessages", refused);
    return;
  }
  messaging::GetMessagesRequest req;
  if (!req.ParseFromString(request)) {
    refuse(*call, "GetMessages", {transport::kInternal, ""});
    return;
  }
  if (!AuthorizeClientID(auth, req.rly_user_id(), "GetMessages")) {
    refuse(*call, "GetMessages", {transport::kPermissionDenied, "missing required permission"});
    return;
  }
  // DeliveryStream takes over the call; this handler does nothing more with it.
  DeliveryStream::Open(std::move(call), req.rly_user_id());
}

}  // namespace

Dispatch MessagingDispatch() {
  Dispatch d;
  addUnary(&d, "RegisterClient", registerClient);
  addUnary(&d, "SendMessage", sendMessage);
  addUnary(&d, "SendMessageOne", sendMessageOne);
  addUnary(&d, "AckMessages", ackMessages);
  addUnary(&d, "ShareFCMToken", shareFCMToken);
  addUnary(&d, "ShareChannel", shareChannel);
  addUnary(&d, "GetChannel", getChannel);
  addUnary(&d, "RemoveChannel", removeChannel);
  addUnary(&d, "RegisterMoreChannels", registerMoreChannels);
  addUnary(&d, "UpdateChannel", updateChannel);
  addUnary(&d, "CancelAttachment", cancelAttachment);
  addUnary(&d, "KnockKnock", knockKnock);
  // GetMessages takes one request and then streams answers. SendAttachment is registered with
  // kStream, so its handler reads the uploaded messages itself.
  d.Add(methodPath("GetMessages"), transport::Requests::kOne, getMessages);
  d.Add(methodPath("SendAttachment"), transport::Requests::kStream, SendAttachmentCall);
  d.Add(methodPath("GetAttachment"), transport::Requests::kOne, GetAttachmentCall);
  return d;
}

}  // namespace service
