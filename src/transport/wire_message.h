// A serialized message in pieces, so that bytes the relay already holds (a message's
// payload, an attachment's data) go out without a copy: a shared piece refers to bytes
// that its owner keeps alive for as long as the piece exists.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace transport {

class WireMessage {
 public:
  struct Piece {
    std::string copy;                   // the bytes of a copied piece
    std::shared_ptr<const void> owner;  // set for a shared piece: keeps `shared` valid
    std::string_view shared;

    std::string_view bytes() const { return owner ? shared : std::string_view(copy); }
  };

  // Appends a copy of `bytes` (to the last piece when that is a copy too).
  void Append(std::string_view bytes);
  // The same for a string the message takes over.
  void Adopt(std::string bytes);
  // Appends `bytes`, which `owner` (not null) keeps alive; nothing is copied.
  void AppendShared(std::shared_ptr<const void> owner, std::string_view bytes);

  const std::vector<Piece>& Pieces() const { return pieces_; }
  // Bytes in all pieces.
  size_t Size() const { return size_; }
  // The whole message as one string.
  std::string Flatten() const;

 private:
  std::vector<Piece> pieces_;
  size_t size_ = 0;
};

}  // namespace transport
