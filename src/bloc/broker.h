// The notification broker client: one plain-text gRPC connection to
// NotifyHost:NotifyPort, shared by every send, and the broker token (an HS256 JWT
// signed with Config.JwtSecret) that every call carries.
//
// The broker credentials in Config (JwtToken, LastJwtTokenTime, AuthContext) are
// read and replaced as one unit under brokerCredMu. No other lock is held during a
// broker call.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "bloc/notify.h"
#include "bloc/somebody.h"
#include "utilz/error.h"

namespace bloc {

// Lifetime of a broker token; a token is replaced once it is older than this.
inline constexpr std::chrono::hours kBrokerTokenValidity{24};

// Creates the broker client (it connects on its first call) and installs it as the
// push sender. Errors: "notification service disabled, not configured" when host,
// port or secret is empty; "failed to connect to notification service: %w" when the
// client cannot be created. The relay runs on without notifications either way.
utilz::Error ConnectNotificationService();

// Forgets the broker client, cancels the calls running on it (they return at once
// and leave the device tokens alone) and closes its connection once they have
// returned. Returns false when there was none; otherwise true and the close error,
// if any.
std::pair<bool, utilz::Error> CloseNotificationService();

// True while a broker client exists.
bool NotificationClientPresent();

// Signs a new broker token when the current one is older than kBrokerTokenValidity
// (strictly), replacing token, time and call metadata as one unit. On failure the
// previous credentials stay and "failed to generate JWT token: %w" is returned.
utilz::Error checkAndRefreshJwtToken();
utilz::Error checkAndRefreshJwtToken(std::chrono::system_clock::time_point now);

// Sends one notification to `push.deviceToken` (5-second deadline, no retry). Every
// failure (transport error, time-out, the broker's refusal) clears the client's
// device token, when it is still that token, and sets FCMTokenError; a call cancelled
// by CloseNotificationService is not a failure.
void sendPushNotification(const SomebodyPtr& somebody, const PushNotification& push);

}  // namespace bloc
