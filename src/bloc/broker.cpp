#include "bloc/broker.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "auth/jwt.h"
#include "bloc/glob_cfg.h"
#include "bloc/journal.h"
#include "notification/notification.grpc.pb.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"
#include "utilz/mutex.h"

namespace bloc {

namespace {

using Clock = std::chrono::system_clock;
using notification::NotificationService;

constexpr std::string_view kSendTag = "sendPushNotification";

// The calls of one connection that are running: closing the connection cancels them,
// and no call starts on a closed one.
class InFlight {
 public:
  // Registers `ctx` for the length of a call; false when the connection is closed.
  bool Begin(grpc::ClientContext* ctx) {
    utilz::MutexLock lock(mu_);
    if (closed_) return false;
    calls_.insert(ctx);
    return true;
  }
  void End(grpc::ClientContext* ctx) {
    utilz::MutexLock lock(mu_);
    calls_.erase(ctx);
  }
  // Cancels every running call (each returns CANCELLED at once) and refuses new ones.
  void Close() {
    utilz::MutexLock lock(mu_);
    closed_ = true;
    for (grpc::ClientContext* ctx : calls_) ctx->TryCancel();
  }
  bool Closed() {
    utilz::MutexLock lock(mu_);
    return closed_;
  }

 private:
  utilz::Mutex mu_;
  std::set<grpc::ClientContext*> calls_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
};

// The broker connection, its stub and its running calls; all absent until connected.
struct Broker {
  std::shared_ptr<grpc::Channel> notificationConn;
  std::shared_ptr<NotificationService::Stub> NotificationClient;
  std::shared_ptr<InFlight> calls;
};

utilz::Mutex brokerMu;
Broker broker ABSL_GUARDED_BY(brokerMu);

Broker currentBroker() {
  utilz::MutexLock lock(brokerMu);
  return broker;
}

}  // namespace

utilz::Error ConnectNotificationService() {
  constexpr std::string_view kTag = "NotifyService";
  if (Config.NotifyHost.empty() || Config.NotifyPort.empty() || Config.JwtSecret.empty()) {
    utilz::Logp(kTag, "Notification service disabled, not configured");
    return utilz::Error::New("notification service disabled, not configured");
  }
  checkAndRefreshJwtToken();
  const std::string target = Config.NotifyHost + ":" + Config.NotifyPort;
  std::shared_ptr<grpc::Channel> conn =
      grpc::CreateChannel(target, grpc::InsecureChannelCredentials());
  if (!conn) {
    utilz::Error cause = utilz::Error::New("invalid target " + target);
    utilz::Logp(kTag, "Notification service disabled, cannot create client: " + cause.message());
    return utilz::Error::Wrap("failed to connect to notification service", cause);
  }
  {
    utilz::MutexLock lock(brokerMu);
    broker.notificationConn = conn;
    broker.NotificationClient = NotificationService::NewStub(conn);
    broker.calls = std::make_shared<InFlight>();
  }
  SetPushSender(sendPushNotification);
  utilz::Logp(kTag, "Configured for notification service at " + target);
  return {};
}

std::pair<bool, utilz::Error> CloseNotificationService() {
  Broker old;
  {
    utilz::MutexLock lock(brokerMu);
    if (!broker.notificationConn) return {false, {}};
    old = std::move(broker);
    broker = Broker{};
  }
  SetPushSender(nullptr);
  // Sends still running hold their own reference to the stub; they return at once with
  // their call cancelled, and the connection closes when the last of them has.
  old.calls->Close();
  return {true, {}};
}

bool NotificationClientPresent() { return currentBroker().NotificationClient != nullptr; }

utilz::Error checkAndRefreshJwtToken() { return checkAndRefreshJwtToken(Clock::now()); }

utilz::Error checkAndRefreshJwtToken(Clock::time_point now) {
  // One refresh at a time, and readers never see a half-replaced set.
  utilz::MutexLock lock(brokerCredMu);
  if (now - Config.LastJwtTokenTime <= kBrokerTokenValidity) return {};
  auto token = auth::GenerateJWT(Config.RelayID, {"send_notification", "get_token"},
                                 Config.JwtSecret, kBrokerTokenValidity, now);
  if (!token.ok()) {
    utilz::Loge("Init", "Failed to generate JWT token: " + token.error().message());
    return utilz::Error::Wrap("failed to generate JWT token", token.error());
  }
  Config.JwtToken = token.value();
  Config.LastJwtTokenTime = now;
  Config.AuthContext =
      CallMetadata{{"relay-id", Config.RelayID}, {"authorization", "Bearer " + token.value()}};
  utilz::Logd("Init", "Generated new JWT token for notification service");
  return {};
}

void sendPushNotification(const SomebodyPtr& somebody, const PushNotification& push) {
  const Broker b = currentBroker();
  if (!b.NotificationClient) return;
  checkAndRefreshJwtToken();

  notification::SendNotificationRequest req;
  req.set_device_token(push.deviceToken);
  req.set_title(push.title);
  req.set_body(push.body);
  req.set_channel(push.channel);
  req.set_badge(push.badge);

  std::optional<CallMetadata> metadata;
  {
    utilz::MutexLock lock(brokerCredMu);
    metadata = Config.AuthContext;
  }
  grpc::ClientContext ctx;
  if (metadata) {
    for (const auto& [key, value] : *metadata) ctx.AddMetadata(key, value);
  }
  const Clock::time_point deadline = Clock::now() + intervals.brokerDeadline;
  ctx.set_deadline(deadline);

  notification::SendNotificationResponse resp;
  if (!b.calls->Begin(&ctx)) return;  // closed meanwhile: the relay is stopping
  grpc::Status status = b.NotificationClient->SendNotification(&ctx, req, &resp);
  b.calls->End(&ctx);
  if (!status.ok() && b.calls->Closed()) {
    // Cut short by the relay's shutdown, not refused by the broker: the token stays.
    utilz::Logd(kSendTag, "Notification for user {} cancelled at shutdown", somebody->ID);
    return;
  }
  if (!status.ok()) {
    if (status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED || Clock::now() >= deadline) {
      utilz::metrics::Get().pushTimedOut.Add();
      utilz::Loge(kSendTag, fmt::format("Notification timeout after 5s for user {}, cleared FCM "
                                        "token",
                                        somebody->ID));
    } else {
      utilz::metrics::Get().pushFailed.Add();
      utilz::Loge(kSendTag, "Failed to send notification: " + status.error_message());
    }
    somebody->DropDeviceTokenIfSame(push.deviceToken);
    return;
  }
  if (!resp.success()) {
    utilz::metrics::Get().pushFailed.Add();
    utilz::Loge(kSendTag, "Failed to send notification: " + resp.error());
    somebody->DropDeviceTokenIfSame(push.deviceToken);
    utilz::Logd(kSendTag, "Cleared FCM token for user {} due to send failure", somebody->ID);
    return;
  }
  utilz::metrics::Get().pushSent.Add();
  utilz::Logd(kSendTag, "Notification sent successfully, message ID: " + resp.message_id());
}

}  // namespace bloc
