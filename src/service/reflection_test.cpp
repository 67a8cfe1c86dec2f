/*
 * Runs the reflection service on a real transport::Server and checks both versions in one typed
 * suite. The Versions list pairs a hand-written v1alpha stub with the generated v1 stub, and both
 * use the v1 messages. SetUp serves health and reflection, lists two further schemas, and connects
 * over a plain loopback channel. Most tests reuse one stream for many requests, so they also check
 * that the record of files already sent carries over from request to request. Two plain tests
 * check AlphaReflectionFile against a descriptor set made by protoc and check ServiceNames against
 * fixed paths.
 */
#include "service/reflection.h"

#include <gmock/gmock.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "grpc/reflection/v1/reflection.grpc.pb.h"
#include "orvane.pb.h"
#include "reflection_probe.pb.h"
#include "service/health.h"
#include "tests/support/timing.h"
#include "transport/server.h"
#include "transport/test_client.h"

namespace service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAreArray;
namespace pb = google::protobuf;
namespace r1 = grpc::reflection::v1;

// The v1alpha stub, as protoc generates it, over the v1 messages (the same on the wire):
// the v1alpha generated code cannot be linked next to libgrpc++_reflection, which the
// service library brings along (see proto/CMakeLists.txt).
class AlphaReflection {
 public:
  // The parse test uses this to build the method path, in the same way it does for the generated
  // v1 service.
  static constexpr const char* service_full_name() {
    return "grpc.reflection.v1alpha.ServerReflection";
  }
  class Stub {
   public:
    // The method path is v1alpha while the request and response types are v1; the class comment
    // says these are the same on the wire.
    explicit Stub(std::shared_ptr<grpc::Channel> channel)
        : channel_(std::move(channel)),
          method_("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo",
                  grpc::internal::RpcMethod::BIDI_STREAMING, channel_) {}
    // Opens a bidirectional stream on the fixed method. The caller's ClientContext must outlive
    // the returned stream.
    std::unique_ptr<
        grpc::ClientReaderWriter<r1::ServerReflectionRequest, r1::ServerReflectionResponse>>
    ServerReflectionInfo(grpc::ClientContext* ctx) {
      return std::unique_ptr<
          grpc::ClientReaderWriter<r1::ServerReflectionRequest, r1::ServerReflectionResponse>>(
          grpc::internal::ClientReaderWriterFactory<
              r1::ServerReflectionRequest, r1::ServerReflectionResponse>::Create(channel_.get(),
                                                                                 method_, ctx));
    }

   private:
    const std::shared_ptr<grpc::Channel> channel_;
    const grpc::internal::RpcMethod method_;
  };
  static std::unique_ptr<Stub> NewStub(std::shared_ptr<grpc::Channel> channel) {
    return std::make_unique<Stub>(std::move(channel));
  }
};

// Both versions use the v1 request and response types; only the stub, and so the method path,
// differs.
template <typename S>
struct Api {
  using Service = S;
  using Request = r1::ServerReflectionRequest;
  using Response = r1::ServerReflectionResponse;
};
using Versions = ::testing::Types<Api<AlphaReflection>, Api<r1::ServerReflection>>;

// The files of a file answer, in their order.
template <typename Response>
std::vector<pb::FileDescriptorProto> filesOf(const Response& resp) {
  // Each entry is parsed back into a FileDescriptorProto. A failed parse is reported, but its
  // entry stays, so the order matches the answer's.
  std::vector<pb::FileDescriptorProto> files;
  for (const std::string& bytes : resp.file_descriptor_response().file_descriptor_proto()) {
    EXPECT_TRUE(files.emplace_back().ParseFromString(bytes));
  }
  return files;
}

template <typename Response>
std::vector<std::string> fileNames(const Response& resp) {
  std::vector<std::string> names;
  for (const pb::FileDescriptorProto& f : filesOf(resp)) names.push_back(f.name());
  return names;
}

template <typename A>
class ReflectionTest : public ::testing::Test {
 protected:
  using Request = typename A::Request;
  using Response = typename A::Response;
  using Stream = grpc::ClientReaderWriter<Request, Response>;

  // ServiceNames is taken before AddReflection, so only AddReflection adds the reflection
  // services. The probe and messaging services are listed but not served, so reflection describes
  // schemas that no registered method handles.
  void SetUp() override {
    Dispatch methods;
    health_.AddTo(methods);
    std::vector<std::string> names = ServiceNames(methods);
    names.emplace_back(probe_->service(0)->full_name());
    names.emplace_back(orvane_->service(0)->full_name());
    AddReflection(methods, names);
    // Every method of the Dispatch, reflection included, goes onto the server. Listen on port 0
    // lets the server pick a port, which is read back. ASSERT_FALSE fails the setup on any true
    // result from Start.
    for (const auto& [path, method] : methods.Methods()) {
      server_.Register(path, method.handler, method.requests);
    }
    utilz::Result<int> port = server_.Listen("127.0.0.1", 0);
    ASSERT_TRUE(port.ok()) << port.error().message();
    ASSERT_FALSE(server_.Start());
    port_ = port.value();
    stub_ = A::Service::NewStub(transport::testing::plainChannel(port_));
  }

  std::unique_ptr<Stream> open(grpc::ClientContext* ctx) {
    // Each stream a test opens gets a deadline scaled by testsupport::kSlowdown.
    ctx->set_deadline(std::chrono::system_clock::now() + 30s * testsupport::kSlowdown);
    return stub_->ServerReflectionInfo(ctx);
  }

  // Writes one request and reads exactly one answer, so it relies on the server answering each
  // request before the next. Each answer must echo the request field for field, and its host as
  // valid_host.
  static Response ask(Stream& stream, const Request& req) {
    Response resp;
    EXPECT_TRUE(stream.Write(req));
    EXPECT_TRUE(stream.Read(&resp));
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(resp.original_request(), req))
        << resp.original_request().ShortDebugString();
    EXPECT_EQ(resp.valid_host(), req.host());
    return resp;
  }

  // One request on a stream of its own.
  Response askOnce(const Request& req) {
    // After the answer, WritesDone lets the server see the end of input, and the call must then
    // finish OK.
    grpc::ClientContext ctx;
    auto stream = open(&ctx);
    Response resp = ask(*stream, req);
    stream->WritesDone();
    grpc::Status st = stream->Finish();
    EXPECT_TRUE(st.ok()) << st.error_message();
    return resp;
  }

  static Request symbol(const std::string& name) {
    Request req;
    req.set_file_containing_symbol(name);
    return req;
  }
  static Request filename(const std::string& name) {
    Request req;
    req.set_file_by_filename(name);
    return req;
  }

  // The schemas described, linked in by their use here.
  const pb::FileDescriptor* orvane_ = messaging::RegisterRequest::descriptor()->file();
  const pb::FileDescriptor* probe_ = orvtest::Nest::descriptor()->file();

  HealthService health_;
  transport::Server server_{transport::ServerOptions{.loops = 2}};
  int port_ = 0;
  std::unique_ptr<typename A::Service::Stub> stub_;
};

TYPED_TEST_SUITE(ReflectionTest, Versions);

// Five names are expected in sorted order: health from the dispatch, the two reflection services
// that AddReflection adds, and the two listed schemas. The host is only echoed, and ask checks the
// echo.
TYPED_TEST(ReflectionTest, ListsTheGivenServicesAndItself) {
  typename TestFixture::Request req;
  req.set_host("relay.example:443");
  req.set_list_services("*");
  auto resp = this->askOnce(req);
  std::vector<std::string> names;
  for (const auto& s : resp.list_services_response().service()) names.push_back(s.name());
  EXPECT_THAT(names, ElementsAre("grpc.health.v1.Health", "grpc.reflection.v1.ServerReflection",
                                 "grpc.reflection.v1alpha.ServerReflection",
                                 "messaging.MessagingService", "orvtest.Probe"));
}

// A file comes with every import, direct or not, that the stream has not had yet, each
// as the generated code has it.
TYPED_TEST(ReflectionTest, FileAnswersCarryTheImportsNotSentYet) {
  // All asks in this test share one stream, so what each answer contains depends on what earlier
  // answers sent.
  grpc::ClientContext ctx;
  auto stream = this->open(&ctx);
  auto resp = this->ask(*stream, this->symbol("messaging.MessagingService"));
  std::vector<pb::FileDescriptorProto> files = filesOf(resp);
  // The stream is fresh, so a single file here means the messaging schema was sent with no
  // imports. It must match the generated pool's copy exactly.
  ASSERT_EQ(files.size(), 1u) << resp.ShortDebugString();
  pb::FileDescriptorProto generated;
  this->orvane_->CopyTo(&generated);
  EXPECT_TRUE(pb::util::MessageDifferencer::Equals(files[0], generated));
  ASSERT_EQ(files[0].service_size(), 1);
  EXPECT_EQ(files[0].service(0).method_size(), 15);

  // type.proto comes first, followed by its imports in the order of the breadth-first walk.
  resp = this->ask(*stream, this->filename("google/protobuf/type.proto"));
  EXPECT_THAT(fileNames(resp),
              ElementsAre("google/protobuf/type.proto", "google/protobuf/any.proto",
                          "google/protobuf/source_context.proto"));

  // The probe's file first, then what it imports, each once; type.proto and its own
  // imports came already.
  resp = this->ask(*stream, this->symbol("orvtest.Probe"));
  // Only the first position is fixed; the rest follows the walk over imports, so those names are
  // compared unordered.
  std::vector<std::string> names = fileNames(resp);
  ASSERT_FALSE(names.empty());
  EXPECT_EQ(names[0], "reflection_probe.proto");
  EXPECT_THAT(names, UnorderedElementsAreArray(
                         {"reflection_probe.proto", "google/protobuf/api.proto",
                          "google/protobuf/descriptor.proto", "google/protobuf/empty.proto"}));
  // Each file must equal the generated pool's copy, which shows the catalog passes files through
  // unchanged.
  for (const pb::FileDescriptorProto& f : filesOf(resp)) {
    pb::FileDescriptorProto want;
    pb::DescriptorPool::generated_pool()->FindFileByName(f.name())->CopyTo(&want);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(f, want)) << f.name();
  }

  // Asked again, a file comes alone.
  for (const char* again : {"orvtest.Probe.Describe", "orvtest.note"}) {
    // Both symbols resolve to the probe file, which is sent again on its own because its imports
    // were already sent.
    EXPECT_THAT(fileNames(this->ask(*stream, this->symbol(again))),
                ElementsAre("reflection_probe.proto"));
  }
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Names of many kinds must each resolve to a file of the expected package. Cases with an empty
// package must answer "Symbol not found.": an unknown method, a linked name outside every listed
// service's files, an empty name and a 1000-character name.
TYPED_TEST(ReflectionTest, SymbolsOfEveryKindResolveAndOthersAreNotFound) {
  struct Case {
    std::string symbol;
    std::string package;  // of the file it is in; empty: not found
    std::string file;     // the file's name, where it is fixed
  };
  const Case cases[] = {
      {"messaging.MessagingService", "messaging", "orvane.proto"},
      {"messaging.MessagingService.KnockKnock", "messaging", "orvane.proto"},
      {"messaging.RegisterRequest", "messaging", "orvane.proto"},
      {"messaging.RegisterRequest.user_uuid", "messaging", "orvane.proto"},
      {"messaging.FcmTokenStatus", "messaging", "orvane.proto"},
      {"messaging.FCM_VALID", "messaging", "orvane.proto"},
      {"orvtest.Nest.Egg", "orvtest", "reflection_probe.proto"},
      {"orvtest.Nest.Egg.shell", "orvtest", "reflection_probe.proto"},
      {"orvtest.Nest.Kind", "orvtest", "reflection_probe.proto"},
      {"orvtest.Nest.KIND_HARD", "orvtest", "reflection_probe.proto"},
      {"orvtest.weight", "orvtest", "reflection_probe.proto"},
      {"google.protobuf.Empty", "google.protobuf", "google/protobuf/empty.proto"},
      {"grpc.health.v1.Health.Watch", "grpc.health.v1", "grpc/health/v1/health.proto"},
      {"grpc.reflection.v1.ServerReflection", "grpc.reflection.v1",
       "grpc/reflection/v1/reflection.proto"},
      // Built from v1 here, or libgrpc++_reflection's own where that is loaded.
      {"grpc.reflection.v1alpha.ServerReflectionResponse.valid_host", "grpc.reflection.v1alpha",
       ""},
      {"messaging.MessagingService.Nobody", "", ""},
      {"persistence.Client", "", ""},  // linked, but of no listed service
      {"", "", ""},
      {std::string(1000, 'x'), "", ""},
  };
  // All cases share one stream, so later answers may leave out imports already sent; only files[0]
  // is checked.
  grpc::ClientContext ctx;
  auto stream = this->open(&ctx);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol.substr(0, 80));
    auto resp = this->ask(*stream, this->symbol(c.symbol));
    if (c.package.empty()) {
      EXPECT_EQ(resp.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
      EXPECT_EQ(resp.error_response().error_message(), "Symbol not found.");
      continue;
    }
    std::vector<pb::FileDescriptorProto> files = filesOf(resp);
    ASSERT_FALSE(files.empty()) << resp.ShortDebugString();
    EXPECT_EQ(files[0].package(), c.package);
    // An empty file name skips the name check, for cases where only the package is fixed.
    if (!c.file.empty()) {
      EXPECT_EQ(files[0].name(), c.file);
    }
  }
  // A file outside the catalog misses by name as well, with the filename wording.
  auto resp = this->ask(*stream, this->filename("persistence/persistence.proto"));
  EXPECT_EQ(resp.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(resp.error_response().error_message(), "File not found.");
  // A request of no kind.
  resp = this->ask(*stream, typename TestFixture::Request());
  EXPECT_EQ(resp.error_response().error_code(), grpc::StatusCode::UNIMPLEMENTED);
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TYPED_TEST(ReflectionTest, ExtensionsByNumberAndByType) {
  using Request = typename TestFixture::Request;
  grpc::ClientContext ctx;
  auto stream = this->open(&ctx);
  auto byNumber = [&](const std::string& type, int number) {
    Request req;
    req.mutable_file_containing_extension()->set_containing_type(type);
    req.mutable_file_containing_extension()->set_extension_number(number);
    return this->ask(*stream, req);
  };
  auto byType = [&](const std::string& type) {
    Request req;
    req.set_all_extension_numbers_of_type(type);
    return this->ask(*stream, req);
  };

  // The probe schema extends MethodOptions. Number 50002 finds its file, 50003 misses with
  // "Extension not found.", and an unknown containing type fails earlier with "Type not found.".
  auto found = byNumber("google.protobuf.MethodOptions", 50002);
  std::vector<std::string> names = fileNames(found);
  ASSERT_FALSE(names.empty()) << found.ShortDebugString();
  EXPECT_EQ(names[0], "reflection_probe.proto");
  for (auto [type, number, message] :
       {std::tuple{"google.protobuf.MethodOptions", 50003, "Extension not found."},
        std::tuple{"orvtest.Nobody", 50002, "Type not found."}}) {
    auto missing = byNumber(type, number);
    EXPECT_EQ(missing.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
    EXPECT_EQ(missing.error_response().error_message(), message);
  }

  // Every MethodOptions extension in the catalog pool is returned in ascending order. A type with
  // no extensions gets an empty list, not an error.
  auto numbers = byType("google.protobuf.MethodOptions");
  EXPECT_EQ(numbers.all_extension_numbers_response().base_type_name(),
            "google.protobuf.MethodOptions");
  EXPECT_THAT(numbers.all_extension_numbers_response().extension_number(),
              ElementsAre(50001, 50002));
  auto none = byType("orvtest.Nest");
  EXPECT_EQ(none.all_extension_numbers_response().base_type_name(), "orvtest.Nest");
  EXPECT_EQ(none.all_extension_numbers_response().extension_number_size(), 0);
  auto missing = byType("orvtest.Nobody");
  EXPECT_EQ(missing.error_response().error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_response().error_message(), "Type not found.");
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

// Requests sent as fast as the client can, read on another thread: each answered once,
// in order, and the stream ends OK.
TYPED_TEST(ReflectionTest, ManyRequestsOnOneStream) {
  using Request = typename TestFixture::Request;
  // The writer sends without waiting. The server reads the next request only after it has written
  // the answer to the last one, so the writer is held back until the reader drains answers.
  // Cycling through three request kinds covers list, miss and file answers.
  constexpr int kRequests = 20000;
  auto request = [this](int i) {
    switch (i % 3) {
      case 0: {
        Request req;
        req.set_list_services(std::to_string(i));
        return req;
      }
      case 1:
        // Each missing name is different, so every one is a new lookup in the catalog pool.
        return this->symbol("nobody.Nothing" + std::to_string(i));
      default:
        // empty.proto is requested every third time; the requested file is always included, even
        // after it has been sent.
        return this->filename("google/protobuf/empty.proto");
    }
  };
  grpc::ClientContext ctx;
  auto stream = this->open(&ctx);
  std::thread writer([&] {
    for (int i = 0; i < kRequests; ++i) {
      // Write returns false once the call is broken; the thread then stops without WritesDone.
      if (!stream->Write(request(i))) return;
    }
    stream->WritesDone();
  });
  int answered = 0;
  typename TestFixture::Response resp;
  while (stream->Read(&resp)) {
    const int i = answered++;
    // The i-th answer must echo request i, which checks both order and one answer per request.
    ASSERT_TRUE(pb::util::MessageDifferencer::Equals(resp.original_request(), request(i))) << i;
    switch (i % 3) {
      case 0:
        // The five services listed in SetUp.
        ASSERT_EQ(resp.list_services_response().service_size(), 5) << i;
        break;
      case 1:
        ASSERT_EQ(resp.error_response().error_code(), grpc::StatusCode::NOT_FOUND) << i;
        break;
      default:
        ASSERT_EQ(fileNames(resp), std::vector<std::string>{"google/protobuf/empty.proto"}) << i;
    }
  }
  writer.join();
  EXPECT_EQ(answered, kRequests);
  EXPECT_TRUE(stream->Finish().ok());
}

// A request that does not parse ends the call after the answers to those before it.
TYPED_TEST(ReflectionTest, RequestThatDoesNotParseEndsTheCall) {
  typename TestFixture::Request list;
  list.set_list_services("");
  // Built from service_full_name, so each version's path gets the same check.
  const std::string path =
      "/" + std::string(TypeParam::Service::service_full_name()) + "/ServerReflectionInfo";
  // callMethod sends raw messages, so the second can be bytes that do not parse. The valid list
  // request before it must be answered before the call ends with INVALID_ARGUMENT.
  transport::testing::Reply reply = transport::testing::callMethod(
      transport::testing::plainChannel(this->port_), path,
      {list.SerializeAsString(), std::string("\x0a\xff\xff\xff", 4)});
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(reply.status.error_message(), "could not parse request");
  ASSERT_EQ(reply.messages.size(), 1u);
  typename TestFixture::Response resp;
  ASSERT_TRUE(resp.ParseFromString(reply.messages[0]));
  EXPECT_EQ(resp.list_services_response().service_size(), 5);
}

// The v1alpha file reflection builds when no linked code defines it is the one protoc
// makes of proto/grpc/reflection/v1alpha/reflection.proto.
TEST(AlphaReflectionFileTest, IsWhatProtocMakesOfTheV1AlphaSchema) {
  // The macro names a file holding a FileDescriptorSet that must contain exactly one file.
  std::ifstream in(ORV_V1ALPHA_DESCRIPTOR_SET, std::ios::binary);
  pb::FileDescriptorSet set;
  ASSERT_TRUE(set.ParseFromIstream(&in)) << ORV_V1ALPHA_DESCRIPTOR_SET;
  ASSERT_EQ(set.file_size(), 1);
  pb::util::MessageDifferencer diff;
  // protoc adds the JSON names, which FileDescriptor::CopyTo leaves out.
  diff.IgnoreField(pb::FieldDescriptorProto::descriptor()->FindFieldByName("json_name"));
  std::string report;
  diff.ReportDifferencesToString(&report);
  // Apart from json_name, the built file must match protoc's field by field, including names,
  // package and every rewritten type reference.
  EXPECT_TRUE(diff.Compare(AlphaReflectionFile(), set.file(0))) << report;
}

TEST(ServiceNamesTest, OneNamePerServiceOfTheDispatch) {
  // "/a.B/M" and "/a.B/N" collapse into one "a.B". Names sort as whole strings, so "a.B.C" comes
  // before "a.B2" because '.' sorts before '2'. "/z/Y" gives "z".
  Dispatch d;
  for (const char* path : {"/a.B/M", "/a.B.C/X", "/a.B/N", "/z/Y", "/a.B2/M"}) {
    d.Add(path, transport::Requests::kOne, nullptr);
  }
  EXPECT_THAT(ServiceNames(d), ElementsAre("a.B", "a.B.C", "a.B2", "z"));
}

}  // namespace
}  // namespace service
