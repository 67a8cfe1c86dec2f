/*
 * Encodes one delivery-stream message as protobuf wire bytes in field-number order. Every field's
 * size is computed first, so each buffer is allocated once at its exact length and filled by a
 * Writer that does no bounds checks. The size helpers and the Writer's field methods both skip
 * zero values and empty strings, which keeps the computed lengths equal to the bytes written.
 * Small payloads are copied between head and tail; larger ones become a shared piece between two
 * separately filled buffers.
 */
#include "service/wire.h"

#include <cstring>
#include <memory>
#include <vector>

namespace service {

namespace {

// Field numbers of messaging.Message.
enum Field : uint32_t {
  kFrom = 1,
  kChannel = 2,
  kOptions = 3,
  kData = 4,
  kServerSeq = 5,
  kSenderUuid = 6,
  kSenderCounter = 7,
};

size_t tagBytes(uint32_t field) { return VarintBytes(field << 3); }

size_t varintFieldBytes(uint32_t field, uint64_t v) {
  // For example, field 5 with value 300 takes one tag byte plus two value bytes.
  return v == 0 ? 0 : tagBytes(field) + VarintBytes(v);
}

size_t stringFieldBytes(uint32_t field, size_t len) {
  return len == 0 ? 0 : tagBytes(field) + VarintBytes(len) + len;
}

// Writes into memory sized beforehand.
class Writer {
 public:
  explicit Writer(uint8_t* p) : p_(p) {}

  void Varint(uint64_t v) {
    // Seven bits per byte, lowest group first, high bit set on every byte but the last: 300
    // becomes 0xAC then 0x02.
    while (v >= 0x80) {
      *p_++ = static_cast<uint8_t>(v | 0x80);
      v >>= 7;
    }
    *p_++ = static_cast<uint8_t>(v);
  }
  void VarintField(uint32_t field, uint64_t v) {
    if (v == 0) return;
    Varint((field << 3) | kVarint);
    Varint(v);
  }
  // Tag and length of a string field; the bytes follow separately.
  void StringHead(uint32_t field, size_t len) {
    Varint((field << 3) | kLengthDelimited);
    Varint(len);
  }
  void StringField(uint32_t field, const std::string& s) {
    if (s.empty()) return;
    StringHead(field, s.size());
    Bytes(s.data(), s.size());
  }
  void Bytes(const char* data, size_t len) {
    std::memcpy(p_, data, len);
    p_ += len;
  }

 private:
  uint8_t* p_;
};

// `len` bytes filled by `fill`.
template <typename Fill>
std::string filled(size_t len, Fill fill) {
  // The fill must write exactly `len` bytes, because the Writer would run past the string's end.
  std::string out(len, '\0');
  Writer w(reinterpret_cast<uint8_t*>(out.data()));
  fill(w);
  return out;
}

}  // namespace

size_t VarintBytes(uint64_t v) {
  size_t n = 1;
  // 127 takes one byte, 128 takes two, and the largest 64-bit value takes ten.
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void PutVarint(std::string* out, uint64_t v) {
  while (v >= 0x80) {
    out->push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out->push_back(static_cast<char>(v));
}

void PutTag(std::string* out, uint32_t field, uint32_t wireType) {
  PutVarint(out, (field << 3) | wireType);
}

transport::WireMessage EncodeMessage(const bloc::Envelope& e) {
  const bloc::Message& m = *e.msg;
  const size_t dataLen = m.Data ? m.Data->size() : 0;

  const size_t headLen = varintFieldBytes(kFrom, m.FromRlyUserId) +
                         varintFieldBytes(kChannel, m.ToRlyChanId) +
                         varintFieldBytes(kOptions, m.Options) +
                         (dataLen ? tagBytes(kData) + VarintBytes(dataLen) : 0);
  const size_t tailLen = varintFieldBytes(kServerSeq, e.Seq) +
                         stringFieldBytes(kSenderUuid, m.SenderUuid.size()) +
                         varintFieldBytes(kSenderCounter, m.SenderCounter);
  auto head = [&](Writer& w) {
    w.VarintField(kFrom, m.FromRlyUserId);
    w.VarintField(kChannel, m.ToRlyChanId);
    w.VarintField(kOptions, m.Options);
    if (dataLen) w.StringHead(kData, dataLen);
  };
  auto tail = [&](Writer& w) {
    w.VarintField(kServerSeq, e.Seq);
    w.StringField(kSenderUuid, m.SenderUuid);
    w.VarintField(kSenderCounter, m.SenderCounter);
  };

  transport::WireMessage out;
  // An absent or empty payload has dataLen 0 and always takes this copying path, so the shared
  // path only runs when m.Data exists.
  if (dataLen < kSharePayloadFrom) {
    out.Adopt(filled(headLen + dataLen + tailLen, [&](Writer& w) {
      head(w);
      if (dataLen) w.Bytes(m.Data->data(), dataLen);
      tail(w);
    }));
    return out;
  }
  out.Adopt(filled(headLen, head));
  out.AppendShared(e.msg, *m.Data);
  out.Adopt(filled(tailLen, tail));
  return out;
}

}  // namespace service
