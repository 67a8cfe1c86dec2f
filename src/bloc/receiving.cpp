/*
 * Routes a client's stream opening, stream end and acknowledgements either through the current
 * Cluster, when one exists, or straight to the client's own delivery. Client lookups go through
 * findClient, which asks the cluster to refresh an unknown client once before giving up.
 * Acknowledgement metrics are counted only after the acknowledgement was stored, and
 * CurrentStateFigures sums every client's delivery figures for monitoring.
 */
#include "bloc/receiving.h"

#include <fmt/format.h>

#include <mutex>

#include "bloc/channels.h"
#include "bloc/cluster.h"
#include "bloc/journal.h"
#include "utilz/logz.h"
#include "utilz/metrics.h"

namespace bloc {

namespace {

// The client, read from the shared registry when this relay does not know it yet (it
// registered through another relay a moment ago).
SomebodyPtr findClient(uint32_t userID) {
  SomebodyPtr s = GetSomebody(userID);
  // The refresh runs only when a cluster exists and the local lookup failed; the second lookup
  // decides, so a client the cluster does not know either still yields null.
  if (Cluster* c = CurrentCluster(); c && !s) {
    c->Refresh(userID, 0);
    s = GetSomebody(userID);
  }
  return s;
}

}  // namespace

utilz::Error RegisterMsgStream(uint32_t userID, std::shared_ptr<MsgStream> stream) {
  SomebodyPtr s = findClient(userID);
  if (!s) {
    utilz::Loge("RegisterMsgStream", "Somebody not found");
    // An unknown client is only logged: the caller still gets an empty error.
    return {};
  }
  if (Cluster* c = CurrentCluster()) {
    c->OpenStream(userID, std::move(stream));
  } else {
    s->delivery->Attach(std::move(stream));
  }
  s->ResetNotificationState();
  PrintChannels();
  PrintSomebodys();
  return {};
}

void EndMsgStream(uint32_t userID, const MsgStream* stream) {
  SomebodyPtr s = GetSomebody(userID);
  if (!s) return;
  s->delivery->Detach(stream);
  // The cluster hears of the end only when detaching left the delivery with no open stream, so
  // ending a stream that is no longer current reports nothing.
  if (Cluster* c = CurrentCluster(); c && !s->delivery->Online()) c->StreamEnded(userID);
}

AckResult AckMessages(uint32_t userID, uint64_t lastSeq) {
  SomebodyPtr s = findClient(userID);
  if (!s) {
    utilz::Loge("AckMessages", fmt::format("Somebody {} not found", userID));
    return {0, "Somebody not found"};
  }
  uint32_t cleared = 0;
  if (Cluster* c = CurrentCluster()) {
    auto r = c->Ack(userID, lastSeq);
    // On a storage failure nothing is counted in the metrics and the caller gets zero cleared with
    // a message asking to try again.
    if (!r.ok()) {
      utilz::Loge("AckMessages", fmt::format("Acknowledgement of client {} not stored: {}", userID,
                                             r.error().message()));
      return {0, "relay storage unavailable, try again"};
    }
    cleared = r.value();
  } else {
    cleared = s->AckMessagesUpTo(lastSeq);
  }
  utilz::metrics::Figures& f = utilz::metrics::Get();
  f.acknowledgements.Add();
  f.clearedMessages.Add(cleared);
  utilz::Logd("AckMessages", "User {} acknowledged seq {}, cleared {} messages", userID, lastSeq,
              cleared);
  return {cleared, ""};
}

StateFigures CurrentStateFigures() {
  StateFigures f;
  // Each client adds one to the count; the online count and the queue sizes come from its
  // delivery.
  for (const SomebodyPtr& s : AllSomebodys()) {
    ++f.clients;
    if (s->delivery->Online()) ++f.online;
    f.queuedMessages += s->delivery->QueuedCount();
    f.queuedBytes += s->delivery->QueuedBytes();
    f.writtenUnacked += s->delivery->WrittenUnacked();
  }
  f.channels = AllChannels().size();
  return f;
}

}  // namespace bloc
