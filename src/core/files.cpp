#include "core/files.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "core/paths.h"
#include "core/random.h"
#include "core/text.h"
#include "core/try.h"

namespace core {
namespace {

constexpr mode_t kFileMode = 0644;
constexpr mode_t kDirMode = 0755;
// Fresh temporary names collide only by chance; a few draws settle any clash.
constexpr int kTempNameAttempts = 8;

class Fd {
 public:
  Fd(FileCalls& calls, int fd) noexcept : calls_(calls), fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) calls_.close(fd_);
  }
  int get() const noexcept { return fd_; }

 private:
  FileCalls& calls_;
  int fd_;
};

std::string lowerReason(int err) {
  const char* desc = ::strerrordesc_np(err);
  std::string reason = desc != nullptr ? desc : "errno " + std::to_string(err);
  for (char& c : reason) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return reason;
}

std::string tempNameFor(const std::string& path) {
  std::array<std::uint8_t, 8> bytes{};
  randomBytes(bytes);
  return path + "." + hexLower(bytes) + ".tmp";
}

Status writeAll(FileCalls& calls, int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = calls.write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::unexpected(pathError("write", name, n < 0 ? errno : EIO));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// The file system refuses the call as such, whatever the names: try the next way.
bool unsupported(int err) { return err == EINVAL || err == EPERM || err == ENOSYS || err == EOPNOTSUPP; }

// After a link that answered EEXIST: whether `to` is the file `from` names, which then has a
// second link. A network file system whose reply to the first try was lost answers the retry so.
bool linkWasMade(FileCalls& calls, const std::string& from, const std::string& to) {
  struct stat ours {};
  struct stat there {};
  return calls.lstat(from.c_str(), &ours) == 0 && ours.st_nlink >= 2 && calls.lstat(to.c_str(), &there) == 0 &&
         there.st_dev == ours.st_dev && there.st_ino == ours.st_ino;
}

// On a volume that several machines share, a directory another node is making can answer mkdir
// with EEXIST before a status query sees it, and a mkdir inside it with ESTALE, EIO or ENODATA
// (its parent half made). Measured on a GlusterFS volume of two bricks, two nodes making the
// pool's folders at once, 2,800 times: 59 EEXIST then not found, 8 ESTALE, 1 EIO; each stood
// within 8 ms (within 17 ms in other runs, where EIO came to all eight threads of a node at once
// and ENODATA showed too). Looked at again, with pauses growing, for 2 s.
constexpr std::chrono::milliseconds kSettleTime{2000};
constexpr std::chrono::milliseconds kFirstPause{1};
constexpr std::chrono::milliseconds kLongestPause{250};

// Makes `dir` unless it is a directory already; whether it was made just now (here, or by another
// process between the query and the mkdir).
Result<bool> standDirectory(const std::string& dir, FileCalls& calls) {
  struct stat st {};
  if (calls.stat(dir.c_str(), &st) == 0) {
    if (!S_ISDIR(st.st_mode)) return std::unexpected(pathError("mkdir", dir, ENOTDIR));
    return false;
  }
  std::chrono::milliseconds waited{0};
  std::chrono::milliseconds pause = kFirstPause;
  for (;;) {
    if (calls.mkdir(dir.c_str(), kDirMode) == 0) return true;
    const int err = errno;
    bool settling = err == ESTALE || err == EIO || err == ENODATA;
    int seen = err;  // why the directory is not there for this process
    if (err == EEXIST) {
      if (calls.stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) return std::unexpected(pathError("mkdir", dir, ENOTDIR));
        return true;
      }
      seen = errno;
      settling = seen == ENOENT || seen == ESTALE;
    }
    if (!settling || waited >= kSettleTime) {
      if (err != EEXIST) return std::unexpected(pathError("mkdir", dir, err));
      return std::unexpected(
          Error(fmt::format("mkdir {}: file exists, but stat: {}{}", dir, lowerReason(seen),
                            settling ? fmt::format(" (looked again for {} ms)", waited.count()) : "")));
    }
    pause = std::min(pause, kSettleTime - waited);
    calls.sleep(pause);
    waited += pause;
    pause = std::min(2 * pause, kLongestPause);
  }
}

}  // namespace

Result<bool> placeWithoutReplacing(const std::string& from, const std::string& to, FileCalls& calls) {
  if (calls.renameNoReplace(from.c_str(), to.c_str()) == 0) return true;
  int err = errno;
  if (err == EEXIST) return false;
  if (!unsupported(err)) return std::unexpected(pathError("rename", from, err));
  // A hard link refuses an existing name too.
  const bool linked = calls.link(from.c_str(), to.c_str()) == 0;
  err = linked ? 0 : errno;
  if (linked || (err == EEXIST && linkWasMade(calls, from, to))) {
    calls.unlink(from.c_str());
    return true;
  }
  if (err == EEXIST) return false;
  if (!unsupported(err)) return std::unexpected(pathError("link", from, err));
  // Last resort: neither call exists here, so the check and the rename are two steps.
  struct stat st {};
  if (calls.lstat(to.c_str(), &st) == 0) return false;
  if (errno != ENOENT) return std::unexpected(pathError("rename", from, errno));
  if (calls.rename(from.c_str(), to.c_str()) != 0) return std::unexpected(pathError("rename", from, errno));
  return true;
}

Error pathError(std::string_view op, std::string_view path, int err) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(lowerReason(err));
  return Error(std::move(text));
}

namespace {

// A fresh temporary file beside `path`, created exclusively: its descriptor, or -1 with the errno
// value of the last try.
struct Temporary {
  std::string name;
  int fd = -1;
  int err = 0;
};

Temporary openTemporary(FileCalls& calls, const std::string& path) {
  Temporary temp;
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    temp.name = tempNameFor(path);
    temp.fd = calls.open(temp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kFileMode);
    if (temp.fd >= 0) return temp;
    temp.err = errno;
    if (temp.err != EEXIST) break;
  }
  return temp;
}

// The rest of atomicWrite, once openTemporary has been tried: fills the temporary file and puts it
// in place, or removes it.
Result<WriteOutcome> writeThrough(FileCalls& calls, const Temporary& temp, const std::string& path,
                                  std::string_view data, Replace replace, Durability durability) {
  if (temp.fd < 0) return std::unexpected(pathError("open", temp.name, temp.err));
  // Kept open past the rename: its file system is synced when the directory cannot be, and it
  // tells the file from another if the name must be taken back.
  const Fd fd(calls, temp.fd);

  Status filled = writeAll(calls, fd.get(), data, temp.name);
  if (filled && durability == Durability::kSynced && calls.fsync(fd.get()) != 0) {
    filled = std::unexpected(pathError("fsync", temp.name, errno));
  }
  if (!filled) {
    calls.unlink(temp.name.c_str());
    return std::unexpected(std::move(filled).error());
  }

  if (replace == Replace::kNever) {
    Result<bool> moved = placeWithoutReplacing(temp.name, path, calls);
    if (!moved || !*moved) {
      calls.unlink(temp.name.c_str());
      if (!moved) return std::unexpected(std::move(moved).error());
      return WriteOutcome::kNameTaken;
    }
  } else if (calls.rename(temp.name.c_str(), path.c_str()) != 0) {
    const int err = errno;
    calls.unlink(temp.name.c_str());
    return std::unexpected(pathError("rename", temp.name, err));
  }

  if (durability == Durability::kSynced) {
    // A name that may not survive is no success. A new name is this write's own, as its temporary
    // file is: syncNewName takes it back.
    RETURN_IF_ERROR(replace == Replace::kNever ? syncNewName(calls, path, fd.get()) : syncName(calls, path, fd.get()));
  }
  return WriteOutcome::kWritten;
}

// The file itself, rewritten: replaceOrRewrite where the directory takes no new file.
Status rewriteInPlace(const std::string& path, std::string_view data) {
  FileCalls& calls = systemFileCalls();
  // Not created, never through a link, and a FIFO does not stall the writer.
  const Fd fd(calls, calls.open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  // Judged on the file opened, so nothing can be swapped in between.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return errorf("write {}: not a regular file", path);
  // A second name may be a hard link that someone made to a file of ours elsewhere.
  if (st.st_nlink != 1) return errorf("write {}: has {} links", path, st.st_nlink);
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return errorf("write {}: owned by uid {}", path, st.st_uid);
  RETURN_IF_ERROR(writeAll(calls, fd.get(), data, path));
  if (::ftruncate(fd.get(), static_cast<off_t>(data.size())) != 0) {
    return std::unexpected(pathError("truncate", path, errno));
  }
  return ok();
}

// The directory takes no new entry (its mode, or an attribute): its files may still be writable.
bool refusesNewEntries(int err) { return err == EACCES || err == EPERM; }

}  // namespace

Result<WriteOutcome> atomicWrite(const std::string& path, std::string_view data, Replace replace, Durability durability,
                                 DurableDirectories* dirs) {
  FileCalls& calls = dirs != nullptr ? dirs->calls() : systemFileCalls();
  return writeThrough(calls, openTemporary(calls, path), path, data, replace, durability);
}

Status replaceOrRewrite(const std::string& path, std::string_view data) {
  FileCalls& calls = systemFileCalls();
  const Temporary temp = openTemporary(calls, path);
  if (temp.fd < 0 && refusesNewEntries(temp.err)) return rewriteInPlace(path, data);
  RETURN_IF_ERROR(writeThrough(calls, temp, path, data, Replace::kAllowed, Durability::kUnsynced));
  return ok();
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(systemFileCalls(), ::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(pathError("open", path, errno));
  std::string out;
  struct stat st {};
  if (::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  std::array<char, 64 * 1024> buf;
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf.data(), static_cast<std::size_t>(n));
  }
  return out;
}

Result<std::string> readRegularFile(const std::string& path, std::uint64_t maxBytes) {
  const auto notRegular = [&] { return std::unexpected(Error(fmt::format("read {}: not a regular file", path))); };
  // A symbolic link is not followed: what it leads to (another user's file, /proc) is not read.
  Fd fd(systemFileCalls(), ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    struct stat link {};
    if (err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return notRegular();
    return std::unexpected(pathError("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(pathError("read", path, errno));
  if (!S_ISREG(st.st_mode)) return notRegular();
  const auto tooLarge = [&] {
    return std::unexpected(Error(fmt::format("read {}: larger than {} bytes", path, maxBytes)));
  };
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) return tooLarge();

  // One byte more than the size asks for, so that the end is seen in the same call; a file that
  // grew meanwhile is still held to the limit.
  std::string out;
  out.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > maxBytes) return tooLarge();
      out.resize(std::min<std::uint64_t>(std::max<std::size_t>(2 * have, 4096), maxBytes + 1));
    }
    const ssize_t n = ::read(fd.get(), out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(pathError("read", path, errno));
    }
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  if (have > maxBytes) return tooLarge();
  out.resize(have);
  return out;
}

Result<int> openUnnamedTemporary(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
  const int err = errno;
  if (err != EOPNOTSUPP && err != EISDIR && err != EINVAL) return std::unexpected(pathError("open", dir, err));
  std::string name = dir + "/.spool-XXXXXX";
  const int named = ::mkostemp(name.data(), O_CLOEXEC);
  if (named < 0) return std::unexpected(pathError("open", dir, errno));
  ::unlink(name.c_str());
  return named;
}

Result<std::uint64_t> freeSpace(const std::string& dir) {
  struct statvfs fs {};
  if (::statvfs(dir.c_str(), &fs) != 0) return std::unexpected(pathError("statfs", dir, errno));
  return static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Status createDirectories(const std::string& path) {
  if (path.empty()) return std::unexpected(pathError("mkdir", path, ENOENT));
  // Most calls find the directory there already: one status query answers them.
  if (struct stat there{}; ::stat(path.c_str(), &there) == 0 && S_ISDIR(there.st_mode)) return ok();
  return makeDirectoryPath(path, systemFileCalls(), [](const std::string&, bool) {});
}

Status makeDirectoryPath(const std::string& path, FileCalls& calls,
                         const std::function<void(const std::string& dir, bool made)>& each) {
  if (path.empty()) return std::unexpected(pathError("mkdir", path, ENOENT));
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    const std::string prefix = path.substr(0, slash);
    pos = slash == std::string::npos ? path.size() : slash + 1;
    const bool last = pos >= path.size() || path.find_first_not_of('/', pos) == std::string::npos;
    if (!prefix.empty() && prefix.back() != '/') {
      Result<bool> made = standDirectory(prefix, calls);
      if (!made) return std::unexpected(std::move(made).error());
      each(prefix, *made);
    }
    if (last) return ok();
  }
}

}  // namespace core
