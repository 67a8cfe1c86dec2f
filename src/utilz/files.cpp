/*
 * Reads, writes and creates files through POSIX calls, and turns each failure into an Error worded
 * "<op> <path>: <errno text>" by OSError and ErrnoText. ReplaceFile writes into a hidden temporary
 * file beside the target, flushes it, and renames it over the target. ReadFile and ReadRegularFile
 * loop over read(2) until end of file, and writeAll loops over write(2); each of these loops
 * retries on EINTR. MakeDirs creates the path one slash at a time. No state is shared between
 * calls.
 */
#include "utilz/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

namespace utilz {

namespace {

// Loops until every byte is written, because write(2) may take only part of the buffer; on EINTR
// the same remainder is tried again.
Error writeAll(int fd, std::string_view data, std::string_view path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OSError("write", path, errno);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::string ErrnoText(int err) {
  std::string text = std::generic_category().message(err);
  // Lower-cases only an ASCII capital first letter by adding 32, so "No such file or directory"
  // becomes "no such file or directory".
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

Error OSError(std::string_view op, std::string_view path, int err) {
  return Error::New(fmt::format("{} {}: {}", op, path, ErrnoText(err)));
}

bool EntryExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

Error ReplaceFile(const std::string& path, std::string_view data, unsigned mode) {
  const std::filesystem::path target(path);
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  // The temporary file is put in the target's folder, so "conf/relay.json" gives
  // "conf/.relay.json.tmp-XXXXXX" and "relay.json" gives "./.relay.json.tmp-XXXXXX".
  std::string tmp = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();

  const int fd = ::mkstemp(tmp.data());
  if (fd < 0) return OSError("create temporary file in", dir.string(), errno);
  Error err;
  // mkstemp creates the file as 0600, so the requested mode is set here before any data is
  // written.
  if (::fchmod(fd, mode) != 0) {
    err = OSError("chmod", tmp, errno);
  } else if (Error werr = writeAll(fd, data, tmp)) {
    err = werr;
  } else if (::fsync(fd) != 0) {
    err = OSError("sync", tmp, errno);
  }
  // A close error is kept only when no earlier step failed, so the first failure is the one
  // reported.
  if (::close(fd) != 0 && !err) err = OSError("close", tmp, errno);
  if (!err && ::rename(tmp.c_str(), path.c_str()) != 0) err = OSError("rename", path, errno);
  // Rename is the last step, so on any failure the target is untouched and only the temporary file
  // needs removing.
  if (err) {
    ::unlink(tmp.c_str());
    return err;
  }
  // Make the rename itself durable; the file is already complete, so this is
  // best effort.
  const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

Result<std::string> ReadFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return OSError("open", path, errno);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // errno is saved first because close may overwrite it.
      const int err = errno;
      ::close(fd);
      return OSError("read", path, err);
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Result<std::string> ReadRegularFile(const std::string& path, std::size_t maxBytes) {
  // Non-blocking, so that opening a FIFO without a writer does not wait.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return OSError("open", path, errno);
  auto fail = [&](Error err) {
    ::close(fd);
    return err;
  };
  struct stat st;
  // fstat runs on the open descriptor, so the object checked is the same one that is then read.
  if (::fstat(fd, &st) != 0) return fail(OSError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) {
    return fail(Error::New(fmt::format("read {}: not a regular file", path)));
  }
  auto tooLarge = [&] {
    return Error::New(fmt::format("read {}: file is larger than {} bytes", path, maxBytes));
  };
  // With maxBytes 1024, a 1024-byte file passes and a 1025-byte file is refused here, before any
  // read.
  if (static_cast<std::size_t>(st.st_size) > maxBytes) return fail(tooLarge());
  std::string data;
  data.reserve(static_cast<std::size_t>(st.st_size));
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(OSError("read", path, errno));
    }
    if (n == 0) break;
    // Catches a file that grew after fstat; the sum is checked before appending, so data never
    // exceeds maxBytes.
    if (data.size() + static_cast<std::size_t>(n) > maxBytes) return fail(tooLarge());
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

Error MakeDirs(const std::string& dir, unsigned mode) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Each turn extends the prefix to the next slash: "a/b/c" tries "a", "a/b", "a/b/c"; for
    // "/a/b" the search starts past the leading slash and gives "/a", then "/a/b".
    size_t next = dir.find('/', pos + 1);
    path = dir.substr(0, next);
    pos = next;
    if (path.empty() || path == "/") continue;
    // EEXIST is accepted so that existing parents pass; whether dir itself is a directory is
    // checked below.
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return OSError("mkdir", path, errno);
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return OSError("stat", dir, errno);
  // Catches a non-directory already at dir, which mkdir reported only as EEXIST.
  if (!S_ISDIR(st.st_mode)) return OSError("mkdir", dir, ENOTDIR);
  return {};
}

}  // namespace utilz
