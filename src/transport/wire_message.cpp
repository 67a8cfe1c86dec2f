/*
 * Builds a WireMessage in order, merging runs of copied bytes into one piece while shared pieces
 * stay separate and uncopied; size_ keeps the total so Flatten allocates once.
 */
#include "transport/wire_message.h"

#include <utility>

namespace transport {

void WireMessage::Append(std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  if (pieces_.empty() || pieces_.back().owner) pieces_.emplace_back();
  pieces_.back().copy.append(bytes);
}

void WireMessage::Adopt(std::string bytes) {
  if (bytes.empty()) return;
  // After a copy piece the bytes are copied onto it, keeping one piece per run; otherwise the
  // string is moved in whole.
  if (!pieces_.empty() && !pieces_.back().owner) {
    Append(std::string_view(bytes));
    return;
  }
  size_ += bytes.size();
  pieces_.push_back(Piece{.copy = std::move(bytes)});
}

void WireMessage::AppendShared(std::shared_ptr<const void> owner, std::string_view bytes) {
  if (bytes.empty()) return;
  size_ += bytes.size();
  pieces_.push_back(Piece{.owner = std::move(owner), .shared = bytes});
}

std::string WireMessage::Flatten() const {
  std::string out;
  out.reserve(size_);
  for (const Piece& p : pieces_) out.append(p.bytes());
  return out;
}

}  // namespace transport
