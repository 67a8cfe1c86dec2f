#include "bloc/cluster.h"

#include <atomic>

namespace bloc {

namespace {

std::shared_ptr<Cluster> owned;  // set and reset from the start-up and stop paths only
std::atomic<Cluster*> current{nullptr};

}  // namespace

Cluster* CurrentCluster() { return current.load(std::memory_order_acquire); }

void SetCluster(std::shared_ptr<Cluster> cluster) {
  current.store(cluster.get(), std::memory_order_release);
  if (owned) owned->Stop();
  owned = std::move(cluster);
}

}  // namespace bloc
