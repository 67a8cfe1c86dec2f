// An in-process notification broker on 127.0.0.1 (port chosen by the system): records
// every SendNotification request with its call metadata and answers success, answers
// failure, or stalls until the caller gives up or the stall is released.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "notification/notification.grpc.pb.h"

namespace testsupport {

class FakeBroker final : public notification::NotificationService::Service {
 public:
  enum class Mode { kSucceed, kFail, kStall };

  struct Request {
    notification::SendNotificationRequest req;
    std::multimap<std::string, std::string> metadata;
  };

  FakeBroker() {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakeBroker() override { Stop(); }
  FakeBroker(const FakeBroker&) = delete;
  FakeBroker& operator=(const FakeBroker&) = delete;

  void Stop() {
    Release();
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
    server_.reset();
  }

  int port() const { return port_; }
  std::string Port() const { return std::to_string(port_); }

  // How the next calls are answered; kFail answers success false with `error`.
  void SetMode(Mode m, std::string error = "device not registered") {
    std::lock_guard lock(mu_);
    mode_ = m;
    error_ = std::move(error);
    if (m != Mode::kStall) released_ = true;
  }
  // Ends every stall now and answers further calls as kSucceed.
  void Release() {
    std::lock_guard lock(mu_);
    mode_ = Mode::kSucceed;
    released_ = true;
    cv_.notify_all();
  }

  std::vector<Request> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Waits until `n` requests arrived or `timeout` passed; returns all so far.
  std::vector<Request> WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n; });
    return requests_;
  }
  // Calls being held by a stall right now.
  int Stalled() {
    std::lock_guard lock(mu_);
    return stalled_;
  }
  // Waits until at least `n` calls are held by a stall or `timeout` passed; returns how
  // many are held.
  int WaitStalled(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return stalled_ >= n; });
    return stalled_;
  }

  grpc::Status SendNotification(grpc::ServerContext* ctx,
                                const notification::SendNotificationRequest* req,
                                notification::SendNotificationResponse* resp) override {
    std::unique_lock lock(mu_);
    Request r{*req, {}};
    for (const auto& [k, v] : ctx->client_metadata()) {
      r.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    }
    requests_.push_back(std::move(r));
    const size_t n = requests_.size();
    cv_.notify_all();
    if (mode_ == Mode::kStall) {
      released_ = false;
      ++stalled_;
      cv_.notify_all();
      while (!released_ && !ctx->IsCancelled()) {
        cv_.wait_for(lock, std::chrono::milliseconds(10));
      }
      --stalled_;
      return {grpc::StatusCode::UNAVAILABLE, "stalled"};
    }
    if (mode_ == Mode::kFail) {
      resp->set_success(false);
      resp->set_error(error_);
      return grpc::Status::OK;
    }
    resp->set_success(true);
    resp->set_message_id("msg-" + std::to_string(n));
    return grpc::Status::OK;
  }

 private:
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  std::mutex mu_;
  std::condition_variable cv_;
  Mode mode_ = Mode::kSucceed;
  std::string error_;
  bool released_ = true;
  int stalled_ = 0;
  std::vector<Request> requests_;
};

}  // namespace testsupport
