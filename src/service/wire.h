// Protobuf wire form written by hand where the relay sends bytes it already holds
// (message payloads, attachment chunks) without copying them into a message object
// first. The output is what protobuf itself writes: fields in number order, zero
// values left out, so any protobuf parser reads it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bloc/message.h"
#include "transport/wire_message.h"

namespace service {

inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kLengthDelimited = 2;

// Bytes the varint form of `v` takes.
size_t VarintBytes(uint64_t v);
void PutVarint(std::string* out, uint64_t v);
void PutTag(std::string* out, uint32_t field, uint32_t wireType);

// Payloads from this size on go out as a piece of the shared record instead of a copy.
inline constexpr size_t kSharePayloadFrom = 1024;

// One delivery-stream message (messaging.Message) for `e`: its record's fields and
// payload, and the envelope's number as server_seq. A payload of kSharePayloadFrom
// bytes or more is a shared piece that holds the record.
transport::WireMessage EncodeMessage(const bloc::Envelope& e);

}  // namespace service
