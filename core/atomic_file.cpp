#include "core/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <streambuf>
#include <vector>

namespace korvane {

namespace {

namespace fs = std::filesystem;

// Bytes after which writes fail (ScopedWriteFailure); negative: never.
std::atomic<int64_t> g_fail_after{-1};

// An output stream buffer over a file descriptor that remembers the first
// failure (and its errno) instead of hiding it behind the stream's flags.
class FileWriteBuffer : public std::streambuf {
 public:
  explicit FileWriteBuffer(int fd) : fd_(fd), buffer_(size_t{1} << 16) { reset(); }

  bool failed() const { return error_ != 0; }
  int error() const { return error_; }

 protected:
  int_type overflow(int_type ch) override {
    if (!drain()) return traits_type::eof();
    if (traits_type::eq_int_type(ch, traits_type::eof())) return traits_type::not_eof(ch);
    *pptr() = traits_type::to_char_type(ch);
    pbump(1);
    return ch;
  }

  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n < static_cast<std::streamsize>(buffer_.size())) return std::streambuf::xsputn(s, n);
    // Large pieces go straight to the file after what is buffered.
    if (!drain() || !write_all(s, static_cast<size_t>(n))) return 0;
    return n;
  }

  int sync() override { return drain() ? 0 : -1; }

 private:
  void reset() { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

  bool drain() {
    const bool ok = write_all(pbase(), static_cast<size_t>(pptr() - pbase()));
    reset();
    return ok;
  }

  bool write_all(const char* s, size_t n) {
    while (n > 0 && error_ == 0) {
      size_t piece = n;
      const int64_t fail_after = g_fail_after.load();
      if (fail_after >= 0) {
        if (written_ >= fail_after) {
          error_ = ENOSPC;
          break;
        }
        piece = std::min<size_t>(piece, static_cast<size_t>(fail_after - written_));
      }
      const ssize_t done = ::write(fd_, s, piece);
      if (done < 0) {
        if (errno != EINTR) error_ = errno;
        continue;
      }
      s += done;
      n -= static_cast<size_t>(done);
      written_ += done;
    }
    return error_ == 0;
  }

  int fd_;
  std::vector<char> buffer_;
  int64_t written_ = 0;
  int error_ = 0;
};

// error 0: the content itself could not be made.
void set_reason(std::string* reason, int error) {
  if (reason == nullptr) return;
  *reason = error == 0 ? std::string("The file cannot be written.")
                       : std::string("The file cannot be written (") + std::strerror(error) + ").";
}

// Runs write into the open file, flushes it and closes it; false with
// reason set on the first failure. The descriptor is closed either way.
bool write_and_close(int fd, const std::function<bool(std::ostream&)>& write, bool to_disk, std::string* reason) {
  FileWriteBuffer buffer(fd);
  bool ok = false;
  try {
    std::ostream out(&buffer);
    ok = write(out);
    ok = static_cast<bool>(out.flush()) && ok;
  } catch (...) {
    ::close(fd);
    throw;
  }
  int error = buffer.error();
  if (ok && error == 0 && to_disk && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (ok && error == 0) return true;
  set_reason(reason, error);
  return false;
}

// The file a path names, symbolic links followed (at most 40 of them, as
// the kernel does); the path itself when it is not a link.
fs::path resolve_links(const fs::path& path) {
  fs::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(p, ec))) return p;
    const fs::path target = fs::read_symlink(p, ec);
    if (ec) return p;
    p = target.is_absolute() ? target : p.parent_path() / target;
  }
  return p;
}

// Removes the temporary file unless the save went through.
class TemporaryFile {
 public:
  explicit TemporaryFile(std::string path) : path_(std::move(path)) {}
  ~TemporaryFile() {
    if (!kept_) ::unlink(path_.c_str());
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  void keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

void sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);  // best effort: the rename itself has already happened
  ::close(fd);
}

}  // namespace

ScopedWriteFailure::ScopedWriteFailure(int64_t bytes) { g_fail_after.store(bytes < 0 ? 0 : bytes); }
ScopedWriteFailure::~ScopedWriteFailure() { g_fail_after.store(-1); }

bool write_file_atomically(const std::string& path, const std::function<bool(std::ostream&)>& write,
                           std::string* reason) {
  const fs::path target = resolve_links(path);
  struct stat old {};
  const bool exists = ::stat(target.c_str(), &old) == 0;
  if ((exists && S_ISDIR(old.st_mode)) || target.filename().empty()) {
    set_reason(reason, EISDIR);
    return false;
  }
  if (exists && !S_ISREG(old.st_mode)) {
    const int fd = ::open(target.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    if (fd < 0) {
      set_reason(reason, errno);
      return false;
    }
    return write_and_close(fd, write, false, reason);
  }
  if (exists && ::access(target.c_str(), W_OK) != 0) {
    set_reason(reason, errno);
    return false;
  }

  const fs::path folder = target.has_parent_path() ? target.parent_path() : fs::path(".");
  static std::atomic<unsigned> counter{0};
  std::string temporary;
  int fd = -1;
  for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
    std::string name = ".";  // hidden, and named after the target
    name += target.filename().string();
    for (const std::string& part : {std::to_string(::getpid()), std::to_string(counter.fetch_add(1))}) {
      name += '.';
      name += part;
    }
    name += ".tmp";
    temporary = (folder / name).string();
    fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    set_reason(reason, errno);
    return false;
  }
  TemporaryFile guard(temporary);
  if (exists) ::fchmod(fd, old.st_mode & 07777);
  if (!write_and_close(fd, write, true, reason)) return false;
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    set_reason(reason, errno);
    return false;
  }
  guard.keep();
  sync_folder(folder);
  return true;
}

bool write_file_atomically(const std::string& path, std::string_view bytes, std::string* reason) {
  return write_file_atomically(
      path,
      [bytes](std::ostream& out) { return static_cast<bool>(out.write(bytes.data(), std::streamsize(bytes.size()))); },
      reason);
}

}  // namespace korvane
