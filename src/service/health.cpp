#include "service/health.h"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "grpc/health/v1/health.pb.h"
#include "utilz/mutex.h"

namespace service {

namespace {

using grpc::health::v1::HealthCheckRequest;
using grpc::health::v1::HealthCheckResponse;
using ServingStatus = HealthCheckResponse::ServingStatus;

constexpr std::string_view kMessaging = "messaging.MessagingService";

const transport::Status kShuttingDown{transport::kUnavailable, "server is shutting down"};
const transport::Status kBadRequest{transport::kInvalidArgument, "could not parse request"};

bool known(std::string_view service) { return service.empty() || service == kMessaging; }

// The answer for `status`, encoded once and shared by every call. Never destroyed:
// calls may still write while the process exits.
const std::shared_ptr<const std::string>& encoded(ServingStatus status) {
  static const auto* answers = [] {
    auto* all = new std::array<std::shared_ptr<const std::string>, 4>();
    for (int s = 0; s < 4; ++s) {
      HealthCheckResponse resp;
      resp.set_status(static_cast<ServingStatus>(s));
      (*all)[s] = std::make_shared<const std::string>(resp.SerializeAsString());
    }
    return all;
  }();
  return (*answers)[static_cast<size_t>(status)];
}

// One open Watch call: what it sent, what waits behind the write in flight.
class Watch : public std::enable_shared_from_this<Watch> {
 public:
  explicit Watch(std::shared_ptr<transport::Call> call) : call_(std::move(call)) {}

  // The status as of change `version` (changes are numbered from 1 up): written now, or
  // kept as the newest while a write is in flight. A change older than one already seen
  // (two setters racing past their lock) is ignored.
  void Update(ServingStatus status, uint64_t version) {
    {
      utilz::MutexLock lock(mu_);
      if (over_ || version <= version_) return;
      version_ = version;
      if (writing_) {
        pending_ = status;
        return;
      }
      if (sent_ == status) return;
      sent_ = status;
      writing_ = true;
    }
    write(status);
  }

  // Sends the newest status not sent yet and finishes the call with `status`.
  void End(const transport::Status& status) {
    std::optional<ServingStatus> last;
    {
      utilz::MutexLock lock(mu_);
      if (over_) return;
      over_ = true;
      if (pending_ != sent_) last = pending_;
      pending_.reset();
    }
    // Finish goes out after every message written before it.
    if (last) call_->Write(encoded(*last), [](bool) {});
    call_->Finish(status);
  }

  // The call has ended: nothing more goes out.
  void Forget() {
    utilz::MutexLock lock(mu_);
    over_ = true;
    pending_.reset();
  }

 private:
  void write(ServingStatus status) {
    call_->Write(encoded(status), [self = shared_from_this()](bool ok) { self->written(ok); });
  }

  void written(bool ok) {
    ServingStatus next;
    {
      utilz::MutexLock lock(mu_);
      writing_ = false;
      // A failed write ended the call; its cancel forgets the watch.
      if (!ok) over_ = true;
      std::optional<ServingStatus> newest = std::exchange(pending_, std::nullopt);
      if (over_ || !newest || newest == sent_) return;
      next = *newest;
      sent_ = next;
      writing_ = true;
    }
    write(next);
  }

  const std::shared_ptr<transport::Call> call_;
  utilz::Mutex mu_;
  uint64_t version_ ABSL_GUARDED_BY(mu_) = 0;                  // the newest change seen
  std::optional<ServingStatus> sent_ ABSL_GUARDED_BY(mu_);     // the last one written
  std::optional<ServingStatus> pending_ ABSL_GUARDED_BY(mu_);  // waits for the write
  bool writing_ ABSL_GUARDED_BY(mu_) = false;
  bool over_ ABSL_GUARDED_BY(mu_) = false;  // ended or forgotten
};

}  // namespace

struct HealthService::State {
  struct Entry {
    std::shared_ptr<Watch> watch;
    bool known = false;  // of a service this reports on; else it stays SERVICE_UNKNOWN
  };

  explicit State(bool serving)
      : status(serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING) {}

  // The status of `service`; nullopt when it is unknown.
  std::optional<ServingStatus> statusOf(std::string_view service) {
    if (!known(service)) return std::nullopt;
    utilz::MutexLock lock(mu);
    return status;
  }

  void forget(uint64_t id) {
    std::shared_ptr<Watch> watch;
    {
      utilz::MutexLock lock(mu);
      auto it = watches.find(id);
      if (it == watches.end()) return;
      watch = std::move(it->second.watch);
      watches.erase(it);
    }
    watch->Forget();
  }

  void check(transport::Call& call, const std::string& request) {
    HealthCheckRequest req;
    if (!req.ParseFromString(request)) {
      call.Finish(kBadRequest);
      return;
    }
    std::optional<ServingStatus> st = statusOf(req.service());
    if (!st) {
      call.Finish({transport::kNotFound, "unknown service"});
      return;
    }
    call.Write(encoded(*st), [](bool) {});
    call.Finish({});
  }

  void watch(const std::shared_ptr<State>& self, std::shared_ptr<transport::Call> call,
             const std::string& request) {
    HealthCheckRequest req;
    if (!req.ParseFromString(request)) {
      call->Finish(kBadRequest);
      return;
    }
    auto w = std::make_shared<Watch>(call);
    const bool isKnown = known(req.service());
    ServingStatus first = HealthCheckResponse::SERVICE_UNKNOWN;
    uint64_t firstVersion;
    uint64_t id;
    {
      utilz::MutexLock lock(mu);
      if (ended) {
        lock.Unlock();
        call->Finish(kShuttingDown);
        return;
      }
      if (isKnown) first = status;
      firstVersion = version;
      id = nextID++;
      watches.emplace(id, Entry{w, isKnown});
    }
    // After the entry is in: a cancel that came already forgets it at once.
    call->OnCancel([weak = std::weak_ptr<State>(self), id] {
      if (auto s = weak.lock()) s->forget(id);
    });
    w->Update(first, firstVersion);
  }

  utilz::Mutex mu;
  ServingStatus status ABSL_GUARDED_BY(mu);
  uint64_t version ABSL_GUARDED_BY(mu) = 1;  // of `status`, one up per change
  bool ended ABSL_GUARDED_BY(mu) = false;    // EndWatches ran: no new watches
  uint64_t nextID ABSL_GUARDED_BY(mu) = 0;
  std::map<uint64_t, Entry> watches ABSL_GUARDED_BY(mu);
};

HealthService::HealthService(bool serving) : state_(std::make_shared<State>(serving)) {}

HealthService::~HealthService() { EndWatches(); }

void HealthService::SetServing(bool serving) {
  const ServingStatus now =
      serving ? HealthCheckResponse::SERVING : HealthCheckResponse::NOT_SERVING;
  std::vector<std::shared_ptr<Watch>> told;
  uint64_t version;
  {
    utilz::MutexLock lock(state_->mu);
    if (state_->status == now) return;
    state_->status = now;
    version = ++state_->version;
    told.reserve(state_->watches.size());
    for (const auto& [id, entry] : state_->watches) {
      if (entry.known) told.push_back(entry.watch);
    }
  }
  for (const auto& w : told) w->Update(now, version);
}

size_t HealthService::EndWatches() {
  std::map<uint64_t, State::Entry> open;
  {
    utilz::MutexLock lock(state_->mu);
    state_->ended = true;
    open.swap(state_->watches);
  }
  for (auto& [id, entry] : open) entry.watch->End(kShuttingDown);
  return open.size();
}

size_t HealthService::OpenWatches() const {
  utilz::MutexLock lock(state_->mu);
  return state_->watches.size();
}

void HealthService::AddTo(Dispatch& dispatch) const {
  const std::string prefix = "/" + std::string(kName) + "/";
  dispatch.Add(prefix + "Check", transport::Requests::kOne,
               [state = state_](std::shared_ptr<transport::Call> call, std::string request) {
                 state->check(*call, request);
               });
  dispatch.Add(prefix + "Watch", transport::Requests::kOne,
               [state = state_](std::shared_ptr<transport::Call> call, std::string request) {
                 state->watch(state, std::move(call), request);
               });
}

}  // namespace service
