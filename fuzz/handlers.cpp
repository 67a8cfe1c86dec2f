// Requests fed straight to every handler of MessagingService, through the relay's own
// server on 127.0.0.1. An input is a sequence of calls (a method, an admin token
// or none, and the request's bytes as sent on the wire), so that a registration can
// precede the calls that need a client. Each input starts from an empty relay.
#include <fuzzer/FuzzedDataProvider.h>
#include <grpcpp/generic/generic_stub.h>
#include <google/protobuf/stubs/logging.h>
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bloc/attachments.h"
#include "bloc/channels.h"
#include "bloc/glob_cfg.h"
#include "bloc/shared_channels.h"
#include "bloc/somebody.h"
#include "orvane.grpc.pb.h"
#include "service/handlers.h"
#include "service/server.h"
#include "utilz/logz.h"
#include "utilz/timer.h"

namespace {

using namespace std::chrono_literals;

// This token goes to bloc::Init as the relay's admin token. Calls whose admin bit is set send it
// as x-admin-token metadata, so they can pass the admin check.
constexpr char kAdminToken[] = "fuzz-admin-token-0123456789";

// A method byte below 12 indexes this array. The handler seeds depend on this order: 0 is
// RegisterClient, 1 SendMessage, 3 AckMessages and 6 ShareChannel.
const char* const kUnary[] = {
    "RegisterClient", "SendMessage",  "SendMessageOne",       "AckMessages",
    "KnockKnock",     "ShareFCMToken", "ShareChannel",        "GetChannel",
    "RemoveChannel",  "RegisterMoreChannels", "UpdateChannel", "CancelAttachment",
};
// The streaming methods take the indices after the unary ones, here 12, 13 and 14, in the order
// named.
constexpr int kStreams = 3;  // GetMessages, GetAttachment, SendAttachment

// Holds one server and the client side over one channel. It is created once in
// LLVMFuzzerInitialize and kept for every input. The generic stub sends raw bytes, and the typed
// stub is used for streams.
struct Relay {
  std::unique_ptr<service::Frontend> server;
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> generic;
  std::unique_ptr<messaging::MessagingService::Stub> stub;
};

Relay* relay = nullptr;

// Runs once, before the server listens. Nothing later resets this configuration between inputs.
void initCore() {
  bloc::Init({.AdminToken = kAdminToken, .GlobalShare = true});
  bloc::Config.NoRegistryDump = true;
  utilz::LogLevel = utilz::kLogNone;
}

// The two-second deadline bounds each call, so a call the server never ends cannot stall an input
// for longer than that.
void withDeadline(grpc::ClientContext& ctx, bool admin) {
  ctx.set_deadline(std::chrono::system_clock::now() + 2s);
  if (admin) ctx.AddMetadata("x-admin-token", kAdminToken);
}

// The request bytes are sent unparsed, so malformed protobuf reaches the server's own decoding.
// The callback captures ctx, the buffers and the wait state by reference, so this function must
// not return before the callback has set `done`.
void unary(const std::string& method, const std::string& request, bool admin) {
  grpc::ClientContext ctx;
  withDeadline(ctx, admin);
  grpc::Slice slice(request);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  relay->generic->UnaryCall(&ctx, "/messaging.MessagingService/" + method, grpc::StubOptions(),
                            &req, &resp, [&](grpc::Status) {
                              std::lock_guard lock(mu);
                              done = true;
                              cv.notify_one();
                            });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
}

// The typed stub needs a parsed request, so bytes that do not parse skip the call.
void getMessages(const std::string& request, bool admin) {
  messaging::GetMessagesRequest req;
  if (!req.ParseFromString(request)) return;
  grpc::ClientContext ctx;
  withDeadline(ctx, admin);
  auto reader = relay->stub->GetMessages(&ctx, req);
  messaging::Message m;
  // Once the headers arrive, the client cancels, so the read loop does not wait out the deadline
  // if the server keeps the stream open.
  reader->WaitForInitialMetadata();
  ctx.TryCancel();
  while (reader->Read(&m)) {
  }
  (void)reader->Finish();
}

// Reads every chunk until the stream ends or the deadline passes; the chunks and the status are
// discarded.
void getAttachment(const std::string& request, bool admin) {
  messaging::GetAttachmentRequest req;
  if (!req.ParseFromString(request)) return;
  grpc::ClientContext ctx;
  withDeadline(ctx, admin);
  auto reader = relay->stub->GetAttachment(&ctx, req);
  messaging::AttachmentChunk c;
  while (reader->Read(&c)) {
  }
  (void)reader->Finish();
}

// The chunk count and the chunks are taken from the same provider as the calls, so their bytes
// interleave with the calls that follow. A chunk that does not parse, or a failed write, stops
// sending.
void sendAttachment(FuzzedDataProvider& in, bool admin) {
  grpc::ClientContext ctx;
  withDeadline(ctx, admin);
  messaging::SendResponse resp;
  auto writer = relay->stub->SendAttachment(&ctx, &resp);
  const int chunks = in.ConsumeIntegralInRange(0, 4);
  for (int i = 0; i < chunks; ++i) {
    messaging::AttachmentChunk c;
    if (!c.ParseFromString(in.ConsumeRandomLengthString(1024))) break;
    if (!writer->Write(c)) break;
  }
  writer->WritesDone();
  (void)writer->Finish();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  google::protobuf::SetLogHandler(nullptr);  // non-UTF-8 strings are logged otherwise
  initCore();
  relay = new Relay;
  // Port "0" lets the system pick a free port, which Port() reads back for the channel address.
  auto listening = service::Frontend::Listen("127.0.0.1", "0", std::nullopt, {});
  if (!listening.ok()) std::abort();
  relay->server = std::move(listening).value();
  relay->server->Open();
  relay->channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(relay->server->Port()),
                                       grpc::InsecureChannelCredentials());
  relay->generic = std::make_unique<grpc::GenericStub>(relay->channel);
  relay->stub = messaging::MessagingService::NewStub(relay->channel);
  return 0;
}

// Each input runs at most 16 calls. For example, with 15 methods, a method byte giving 12 calls
// GetMessages, 13 GetAttachment and 14 SendAttachment.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  constexpr int kMethods = static_cast<int>(std::size(kUnary)) + kStreams;
  for (int calls = 0; calls < 16 && in.remaining_bytes() > 0; ++calls) {
    const int method = in.ConsumeIntegralInRange(0, kMethods - 1);
    const bool admin = in.ConsumeBool();
    if (method < static_cast<int>(std::size(kUnary))) {
      unary(kUnary[method], in.ConsumeRandomLengthString(2048), admin);
    } else if (method == kMethods - 3) {
      getMessages(in.ConsumeRandomLengthString(64), admin);
    } else if (method == kMethods - 2) {
      getAttachment(in.ConsumeRandomLengthString(256), admin);
    } else {
      sendAttachment(in, admin);
    }
  }
  // The next input starts from empty registries and stores (uploads store on the
  // worker pool). Config stays: a stream's last callbacks may still read it.
  utilz::DrainWorkers();
  bloc::resetSomebodysForTest();
  bloc::resetChannelsForTest();
  bloc::resetAttachmentsForTest();
  bloc::resetSharedChannelsForTest();
  return 0;
}
