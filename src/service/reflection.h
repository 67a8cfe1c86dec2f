// The standard gRPC server reflection service, v1alpha and v1
// ("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo" and
// "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo"), written against
// transport::Call, for the relay's own server.
//
// What it describes is fixed when it is added: the files that define the listed
// services, as protobuf's generated pool has them, and every file they import, copied
// into a pool of its own and encoded once. A lookup of a name outside them is a miss
// that costs nothing afterwards (the generated pool would remember every name a client
// ever asked for in vain). When no code linked into the binary defines the v1alpha
// messages (the relay's code uses the v1 ones, which are the same on the wire), the
// v1alpha file is the v1 file under the v1alpha package.
//
// A stream answers one request at a time: it reads the next one only once the answer
// to the last is in the transport's buffer, so a client that sends without reading
// holds one answer and one request of the server's memory. Each answer echoes the
// request (original_request, valid_host):
// - list_services: the listed services, in name order;
// - file_by_filename, file_containing_symbol (a service, method, message, field, enum,
//   enum value or extension), file_containing_extension: the file's FileDescriptorProto,
//   serialized, then those of its imports, direct and indirect, that this stream has not
//   been sent yet;
// - all_extension_numbers_of_type: the numbers of the type's known extensions, sorted;
// - a name it does not know: error_response NOT_FOUND ("File not found.", "Symbol not
//   found.", "Type not found.", "Extension not found.", the texts of libgrpc++'s
//   reflection); a request of no kind it knows: error_response UNIMPLEMENTED.
// The end of the client's input ends the call OK; a request that does not parse ends
// it INVALID_ARGUMENT "could not parse request".
#pragma once

#include <google/protobuf/descriptor.pb.h>

#include <string>
#include <string_view>
#include <vector>

#include "service/dispatch.h"

namespace service {

inline constexpr std::string_view kReflectionV1Alpha = "grpc.reflection.v1alpha.ServerReflection";
inline constexpr std::string_view kReflectionV1 = "grpc.reflection.v1.ServerReflection";

// Adds both versions of ServerReflectionInfo to `dispatch`. list_services answers
// `serviceNames` and the two reflection services. Builds the descriptions at once: call
// it at start-up, not on a loop.
void AddReflection(Dispatch& dispatch, std::vector<std::string> serviceNames);

// The services `dispatch` serves ("package.Service" of each method path), sorted, each
// once.
std::vector<std::string> ServiceNames(const Dispatch& dispatch);

// The v1alpha file as reflection describes it when no linked code defines it: the v1
// file ("grpc/reflection/v1/reflection.proto") renamed into the v1alpha package.
google::protobuf::FileDescriptorProto AlphaReflectionFile();

}  // namespace service
