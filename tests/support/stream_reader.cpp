// stream_reader: one client's delivery stream in a process of its own, for tests that
// freeze, kill or cut off a receiver while the relay writes to it. It opens GetMessages,
// reads to the end of the call and reports every event as one line on standard output,
// written at once (so a test sees what it had received when it was stopped or killed):
//
//   header TOTAL FIRST LAST        the stream's header ("-" for a missing entry)
//   msg SEQ SENDER COUNTER DATA    a message; bytes of DATA outside '!'..'~' become '?'
//   acking SEQ                     an acknowledgement up to SEQ is about to be sent
//   acked SEQ CLEARED              ... and the relay answered it
//   ackfailed SEQ                  ... and the call failed
//   end CODE                       the call ended with this status code
//
// Usage: stream_reader --target HOST:PORT --client ID [--ack-every N]
//                      [--root PEM --cert PEM --key PEM]
// With --ack-every N it acknowledges the highest number it has seen after every N
// messages, as a client does. With --root it speaks TLS, presenting --cert and --key.
#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "orvane.grpc.pb.h"
#include "tests/support/endpoint.h"

namespace {

// Writes `line` and a newline to standard output with as few writes as the pipe takes.
void emit(std::string line) {
  line += '\n';
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::exit(4);  // nobody reads us any more
    done += static_cast<size_t>(n);
  }
}

bool readFile(const std::string& path, std::string* into) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  into->assign(std::istreambuf_iterator<char>(in), {});
  return true;
}

std::string printable(const std::string& data) {
  if (data.empty()) return "-";
  std::string out = data;
  for (char& c : out) {
    if (c < '!' || c > '~') c = '?';
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> opt;
  for (int i = 1; i + 1 < argc; i += 2) opt[argv[i]] = argv[i + 1];
  if ((argc - 1) % 2 != 0 || !opt.count("--target") || !opt.count("--client")) {
    std::fprintf(stderr,
                 "usage: stream_reader --target HOST:PORT --client ID [--ack-every N] "
                 "[--root PEM --cert PEM --key PEM]\n");
    return 2;
  }
  testsupport::ClientTLS tls;
  if (opt.count("--root") &&
      (!readFile(opt["--root"], &tls.rootPEM) || !readFile(opt["--cert"], &tls.certPEM) ||
       !readFile(opt["--key"], &tls.keyPEM))) {
    std::fprintf(stderr, "stream_reader: cannot read the TLS files\n");
    return 3;
  }
  const uint32_t client = static_cast<uint32_t>(std::stoul(opt["--client"]));
  const size_t ackEvery = opt.count("--ack-every") ? std::stoul(opt["--ack-every"]) : 0;

  auto stub =
      messaging::MessagingService::NewStub(testsupport::endpointChannel(opt["--target"], tls));
  grpc::ClientContext ctx;
  messaging::GetMessagesRequest req;
  req.set_rly_user_id(client);
  auto reader = stub->GetMessages(&ctx, req);
  reader->WaitForInitialMetadata();
  {
    const auto& md = ctx.GetServerInitialMetadata();
    auto entry = [&](const char* key) {
      auto it = md.find(key);
      return it == md.end() ? std::string("-") : std::string(it->second.data(), it->second.size());
    };
    emit("header " + entry("total-count") + " " + entry("first-seq") + " " + entry("last-seq"));
  }

  messaging::Message m;
  uint64_t top = 0;
  size_t count = 0;
  while (reader->Read(&m)) {
    emit("msg " + std::to_string(m.server_seq()) + " " + std::to_string(m.from_rly_user_id()) +
         " " + std::to_string(m.sender_counter()) + " " + printable(m.data()));
    top = std::max(top, m.server_seq());
    if (ackEvery == 0 || ++count % ackEvery != 0 || top == 0) continue;
    emit("acking " + std::to_string(top));
    grpc::ClientContext ackCtx;
    ackCtx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    messaging::AckRequest ack;
    ack.set_rly_user_id(client);
    ack.set_last_seq(top);
    messaging::AckResponse resp;
    if (stub->AckMessages(&ackCtx, ack, &resp).ok() && resp.success()) {
      emit("acked " + std::to_string(top) + " " + std::to_string(resp.cleared_count()));
    } else {
      emit("ackfailed " + std::to_string(top));
    }
  }
  const grpc::Status st = reader->Finish();
  emit("end " + std::to_string(static_cast<int>(st.error_code())));
  return 0;
}
