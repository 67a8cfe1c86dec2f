/*
 * Serves gRPC server reflection over transport::Call. AddReflection builds one immutable Catalog
 * from the given service names and registers a handler for both ServerReflectionInfo paths, and
 * both share that catalog. Catalog copies each service's file and every import from the generated
 * pool into a private DescriptorPool, imports first, and keeps each built file's serialized proto.
 * Each call gets a Stream that alternates one Read and one Write, answering each request from the
 * catalog and remembering which files it has sent, so later file answers skip them.
 * AlphaReflectionFile gives a v1alpha description when the generated pool has none, and
 * ServiceNames derives the service list from a Dispatch's method paths.
 */
#include "service/reflection.h"

#include <fmt/format.h>
#include <google/protobuf/descriptor.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

// Only the v1 messages: see proto/CMakeLists.txt for why never the v1alpha ones here.
#include "grpc/reflection/v1/reflection.pb.h"
#include "utilz/logz.h"

namespace service {

namespace {

namespace pb = google::protobuf;
namespace rv1 = grpc::reflection::v1;

constexpr std::string_view kTag = "reflection";
// A request whose bytes do not parse as a ServerReflectionRequest ends the whole call with this
// status; it is not answered with an error_response.
const transport::Status kBadRequest{transport::kInvalidArgument, "could not parse request"};

// ".grpc.reflection.v1.X" -> ".grpc.reflection.v1alpha.X" in `name`.
void toAlpha(std::string* name) {
  // Only a leading match is rewritten. For example, ".grpc.reflection.v1.ServerReflectionRequest"
  // becomes ".grpc.reflection.v1alpha.ServerReflectionRequest", while ".google.protobuf.X" stays
  // as it is.
  constexpr std::string_view kFrom = ".grpc.reflection.v1.";
  if (name->starts_with(kFrom)) name->replace(0, kFrom.size(), ".grpc.reflection.v1alpha.");
}

// Rewrites the type_name of each field that has one, then recurses into nested messages, so
// references at any depth point into the v1alpha package.
void toAlpha(pb::DescriptorProto* message) {
  for (pb::FieldDescriptorProto& f : *message->mutable_field()) {
    if (f.has_type_name()) toAlpha(f.mutable_type_name());
  }
  for (pb::DescriptorProto& nested : *message->mutable_nested_type()) toAlpha(&nested);
}

// What the reflection streams describe; immutable once built.
class Catalog {
 public:
  // The two reflection services are always added. Sorting and then unique leaves each name once,
  // even if the caller already passed them, so list_services answers in name order.
  explicit Catalog(std::vector<std::string> serviceNames) {
    for (std::string_view own : {kReflectionV1Alpha, kReflectionV1}) {
      serviceNames.emplace_back(own);
    }
    std::sort(serviceNames.begin(), serviceNames.end());
    serviceNames.erase(std::unique(serviceNames.begin(), serviceNames.end()), serviceNames.end());

    // A name is listed whether or not it can be described. Linked services bring their file from
    // the generated pool, v1alpha falls back to the renamed v1 file, and any other name has no
    // file, so lookups of its symbols miss.
    const pb::DescriptorPool& generated = *pb::DescriptorPool::generated_pool();
    for (const std::string& name : serviceNames) {
      services_.add_service()->set_name(name);
      if (const pb::ServiceDescriptor* s = generated.FindServiceByName(name)) {
        copyIn(*s->file());
      } else if (name == kReflectionV1Alpha) {
        add(AlphaReflectionFile());
      } else {
        utilz::Logd(kTag, "No description of service {}", name);
      }
    }
  }

  const rv1::ListServiceResponse& Services() const { return services_; }
  const pb::DescriptorPool& Pool() const { return pool_; }
  // The serialized FileDescriptorProto of `file`, a file of Pool().
  const std::string& Encoded(const pb::FileDescriptor* file) const { return encoded_.at(file); }

 private:
  // Copies `file` and its imports from the generated pool, imports first.
  void copyIn(const pb::FileDescriptor& file) {
    // A file already in pool_ is skipped. This stops repeated copies when services share a file or
    // an import, and it ends the recursion. Imports are added first because BuildFile needs each
    // dependency already in pool_.
    if (pool_.FindFileByName(file.name()) != nullptr) return;
    for (int i = 0; i < file.dependency_count(); ++i) copyIn(*file.dependency(i));
    pb::FileDescriptorProto proto;
    file.CopyTo(&proto);
    add(proto);
  }

  void add(const pb::FileDescriptorProto& proto) {
    // BuildFile returns null when the proto cannot be built; then nothing is encoded for it and an
    // error is logged. The serialized form is made once here and reused for every answer.
    if (const pb::FileDescriptor* built = pool_.BuildFile(proto)) {
      encoded_.emplace(built, proto.SerializeAsString());
    } else {
      utilz::Loge(kTag, fmt::format("Could not describe {}", proto.name()));
    }
  }

  // Without a fallback database: a lookup that misses leaves nothing behind.
  pb::DescriptorPool pool_;
  // Keyed by descriptors that pool_ built, so Encoded() must be given only files of Pool(); at()
  // throws for any other pointer.
  std::map<const pb::FileDescriptor*, std::string> encoded_;
  rv1::ListServiceResponse services_;
};

// One ServerReflectionInfo call.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(std::shared_ptr<transport::Call> call, std::shared_ptr<const Catalog> catalog)
      : call_(std::move(call)), catalog_(std::move(catalog)) {}

  // Reads the next request. The callbacks of one call run one after another, each
  // started by the one before, so the stream's state needs no lock.
  void Next() {
    // The callback holds a shared_ptr to the stream, which keeps it alive from one read to the
    // next. The optional is empty once the client has finished sending.
    call_->Read([self = shared_from_this()](std::optional<std::string> request) {
      self->answer(std::move(request));
    });
  }

 private:
  void answer(std::optional<std::string> message) {
    if (!message) {
      // End of client input finishes the call with a default-constructed status, which the header
      // documents as OK.
      call_->Finish({});
      return;
    }
    rv1::ServerReflectionRequest req;
    if (!req.ParseFromString(*message)) {
      call_->Finish(kBadRequest);
      return;
    }
    // The raw bytes are dropped before the answer is built, so the stream holds only the parsed
    // request and the answer.
    message.reset();
    rv1::ServerReflectionResponse resp;
    respond(req, &resp);
    // respond and set_valid_host read the request before it is moved into original_request, so the
    // order of these steps matters.
    resp.set_valid_host(req.host());
    *resp.mutable_original_request() = std::move(req);
    // The next Read starts only from this write's callback, so one stream has at most one answer
    // outstanding. After a failed write no further read is started.
    call_->Write(resp.SerializeAsString(), [self = shared_from_this()](bool ok) {
      if (ok) self->Next();  // else the call is gone
    });
  }

  void respond(const rv1::ServerReflectionRequest& req, rv1::ServerReflectionResponse* resp) {
    const pb::DescriptorPool& pool = catalog_->Pool();
    using R = rv1::ServerReflectionRequest;
    // Every lookup uses the catalog's own pool, so any name outside the copied files misses.
    switch (req.message_request_case()) {
      case R::kListServices:
        *resp->mutable_list_services_response() = catalog_->Services();
        return;
      case R::kFileByFilename:
        return file(pool.FindFileByName(req.file_by_filename()), "File not found.", resp);
      case R::kFileContainingSymbol:
        return file(pool.FindFileContainingSymbol(req.file_containing_symbol()),
                    "Symbol not found.", resp);
      // An unknown containing type answers "Type not found." before the number is tried. A known
      // type without that extension number reaches file() with null and answers "Extension not
      // found.".
      case R::kFileContainingExtension: {
        const rv1::ExtensionRequest& ext = req.file_containing_extension();
        const pb::Descriptor* type = pool.FindMessageTypeByName(ext.containing_type());
        if (type == nullptr) return notFound("Type not found.", resp);
        const pb::FieldDescriptor* field = pool.FindExtensionByNumber(type, ext.extension_number());
        return file(field ? field->file() : nullptr, "Extension not found.", resp);
      }
      // A known type with no extensions answers an empty, sorted number list with its
      // base_type_name, not an error.
      case R::kAllExtensionNumbersOfType: {
        const pb::Descriptor* type =
            pool.FindMessageTypeByName(req.all_extension_numbers_of_type());
        if (type == nullptr) return notFound("Type not found.", resp);
        std::vector<const pb::FieldDescriptor*> extensions;
        pool.FindAllExtensions(type, &extensions);
        std::vector<int> numbers;
        for (const pb::FieldDescriptor* f : extensions) numbers.push_back(f->number());
        std::sort(numbers.begin(), numbers.end());
        rv1::ExtensionNumberResponse* out = resp->mutable_all_extension_numbers_response();
        out->set_base_type_name(type->full_name());
        for (int n : numbers) out->add_extension_number(n);
        return;
      }
      // An unset request falls out of the switch into UNIMPLEMENTED below, as does any request
      // case this switch does not name.
      case R::MESSAGE_REQUEST_NOT_SET:
        break;
    }
    rv1::ErrorResponse* err = resp->mutable_error_response();
    err->set_error_code(transport::kUnimplemented);
    err->set_error_message("request of no known kind");
  }

  static void notFound(std::string_view what, rv1::ServerReflectionResponse* resp) {
    rv1::ErrorResponse* err = resp->mutable_error_response();
    err->set_error_code(transport::kNotFound);
    err->set_error_message(std::string(what));
  }

  // `found` and its imports this stream was not sent yet (a file sent before came with
  // all of its own, so nothing below one is visited again).
  void file(const pb::FileDescriptor* found, std::string_view missing,
            rv1::ServerReflectionResponse* resp) {
    // The requested file is always included, even if it was sent before. Its imports are walked
    // breadth-first only when it is new to sent_, and each unsent one is added once. Example: a
    // first ask for A, which imports B and C, sends A, B, C; asking for A again sends A alone.
    if (found == nullptr) return notFound(missing, resp);
    rv1::FileDescriptorResponse* out = resp->mutable_file_descriptor_response();
    out->add_file_descriptor_proto(catalog_->Encoded(found));
    if (!sent_.insert(found).second) return;
    std::vector<const pb::FileDescriptor*> queue{found};
    for (size_t i = 0; i < queue.size(); ++i) {
      for (int d = 0; d < queue[i]->dependency_count(); ++d) {
        const pb::FileDescriptor* dep = queue[i]->dependency(d);
        if (!sent_.insert(dep).second) continue;
        out->add_file_descriptor_proto(catalog_->Encoded(dep));
        queue.push_back(dep);
      }
    }
  }

  const std::shared_ptr<transport::Call> call_;
  const std::shared_ptr<const Catalog> catalog_;
  // Bounded by the catalog's files.
  std::set<const pb::FileDescriptor*> sent_;
};

}  // namespace

// Copies the v1 file through a v1 message's descriptor, renames the file and its package, and then
// rewrites references to v1 types in message fields and in method input and output types to
// v1alpha.
pb::FileDescriptorProto AlphaReflectionFile() {
  pb::FileDescriptorProto file;
  rv1::ServerReflectionRequest::descriptor()->file()->CopyTo(&file);
  file.set_name("grpc/reflection/v1alpha/reflection.proto");
  file.set_package("grpc.reflection.v1alpha");
  for (pb::DescriptorProto& m : *file.mutable_message_type()) toAlpha(&m);
  for (pb::ServiceDescriptorProto& s : *file.mutable_service()) {
    for (pb::MethodDescriptorProto& m : *s.mutable_method()) {
      toAlpha(m.mutable_input_type());
      toAlpha(m.mutable_output_type());
    }
  }
  return file;
}

void AddReflection(Dispatch& dispatch, std::vector<std::string> serviceNames) {
  auto catalog = std::make_shared<const Catalog>(std::move(serviceNames));
  // Both paths share the one catalog built above. Each call gets its own Stream, with its own sent
  // set, and the first Read starts it. The handler's string argument is unused.
  for (std::string_view service : {kReflectionV1Alpha, kReflectionV1}) {
    dispatch.Add("/" + std::string(service) + "/ServerReflectionInfo", transport::Requests::kStream,
                 [catalog](std::shared_ptr<transport::Call> call, std::string) {
                   std::make_shared<Stream>(std::move(call), catalog)->Next();
                 });
  }
}

// Takes the text between the leading slash and the last slash, so "/a.B.C/X" gives "a.B.C". A path
// without a leading slash is skipped, and so is one whose last slash sits at index 1 or less, such
// as "/M" or "//M".
std::vector<std::string> ServiceNames(const Dispatch& dispatch) {
  std::vector<std::string> names;
  for (const auto& [path, method] : dispatch.Methods()) {
    const size_t slash = path.rfind('/');
    if (path.starts_with('/') && slash > 1 && slash != std::string::npos) {
      names.push_back(path.substr(1, slash - 1));
    }
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

}  // namespace service
