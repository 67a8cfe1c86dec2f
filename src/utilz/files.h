// Reading and replacing whole files, with errors in the tree's wording.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "utilz/error.h"

namespace utilz {

// errno as lower-case text ("no such file or directory").
std::string ErrnoText(int err);

// "<op> <path>: <errno text>".
Error OSError(std::string_view op, std::string_view path, int err);

// True when something exists at `path` (stat succeeds).
bool EntryExists(const std::string& path);

// Replaces `path` with `data`, permissions `mode`, through a flushed temporary file in
// the same folder and a rename: readers see the old file or the new one, never part
// of one, and a failure leaves the old file as it was (the temporary file never
// outlives a failure). A symbolic link at `path` is replaced, not followed.
Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode = 0600);

// The whole content of the file at `path`.
Result<std::string> ReadFile(const std::string& path);

// The whole content of the regular file at `path`, refused before anything is read
// when it is something else (a FIFO, a device, a directory: "read %s: not a regular
// file") or larger than `maxBytes` ("read %s: file is larger than %d bytes"). A FIFO
// is refused at once, not waited on. A file that grows past `maxBytes` while it is
// read is refused the same way.
Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes);

// Creates `dir` and its missing parents with permissions `mode`; an existing
// directory is fine.
Error MakeDirs(const std::string& dir, unsigned mode);

}  // namespace utilz
