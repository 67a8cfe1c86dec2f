// The PNG form of a connection package: the picture encoded as PNG with the
// sealed package in one extra "oRVs" chunk right before IEND, which viewers skip.
//
// A PNG is the 8-byte signature and then chunks: a 4-byte big-endian data length, the
// 4-byte type, the data, and a big-endian CRC-32 (the standard PNG/zlib polynomial) over
// type and data; the last one is IEND. The package chunk is
//
//   length n (4, big-endian) | "oRVs" | n payload bytes | CRC-32 of "oRVs" + payload
//
// with the payload exactly as sealed (the passphrase envelope), not compressed. "oRVs" is
// ancillary, private-looking (second letter upper case), with the reserved bit clear and
// safe to copy. A client reads the package back by walking the chunks from offset 8 to
// the one of type "oRVs" (ReadChunk below does just that).
//
// Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "pngpack/image.h"
#include "utilz/error.h"

namespace pngpack {

inline constexpr std::string_view kPNGSignature{"\x89PNG\r\n\x1a\n", 8};
inline constexpr std::string_view kPackageChunkType = "oRVs";

// `img` encoded as PNG (8-bit RGBA, or RGB when every pixel is opaque; zlib's default
// compression; only IHDR, IDAT and IEND) with `payload` in an "oRVs" chunk before IEND.
// Errors: "png encode failed: %w", and those of InjectChunkRaw.
utilz::Result<std::string> InjectChunk(const Image& img, std::string_view payload);

// A copy of `png` with the chunk "oRVs" holding `payload` inserted right before its IEND
// chunk; everything else, an "oRVs" chunk already present included, stays as it was.
// Chunk CRCs are not checked. Errors: "not a valid PNG file" (shorter than the signature
// or another signature), "IEND chunk not found" (none reachable by walking the chunk
// lengths from offset 8).
utilz::Result<std::string> InjectChunkRaw(std::string_view png, std::string_view payload);

// One complete chunk: the length of `data` (big-endian), the first four bytes of `type`,
// `data`, and the CRC-32 of those type bytes and `data`.
std::string buildChunk(std::string_view type, std::string_view data);

// The offset of the IEND chunk of `png` (which starts with the signature), found by
// walking the chunk lengths from offset 8; nothing when a length runs past the end or the
// bytes end first.
std::optional<std::size_t> findIEND(std::string_view png);

// `img` as PNG, as InjectChunk encodes it, without the package chunk. Errors: "png encode
// failed: %w".
utilz::Result<std::string> encodePNG(const Image& img);

// The data of the first chunk of type `type` in `png`, walking the chunks as findIEND
// does and stopping at IEND: what a client does to take the sealed package out of a
// picture. Errors: "not a valid PNG file", "chunk %q not found", "chunk %q is truncated".
utilz::Result<std::string> ReadChunk(std::string_view png, std::string_view type);

}  // namespace pngpack
