// Saving a file in one piece: the target holds either its old content or
// all of the new one, never a part.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>

namespace korvane {

// Writes a file through a temporary file in the target's own folder: write
// puts the content into the stream; when it returns true and every byte was
// written, flushed to the disk and the temporary closed, the temporary is
// renamed over the target. On any failure the temporary is removed, the
// target keeps its old content, false is returned and, when reason is
// given, it holds a sentence for the user.
//
// A symbolic link is followed: the file it leads to is replaced and the
// link is kept. A replaced file keeps its permission bits; a new one gets
// the usual ones (0666 less the umask). An existing file that may not be
// written is refused, as opening it would be. A target that exists and is
// not a regular file (a device such as /dev/stdout, a pipe) cannot be
// replaced and is written in place. A folder is refused.
bool write_file_atomically(const std::string& path, const std::function<bool(std::ostream&)>& write,
                           std::string* reason = nullptr);
bool write_file_atomically(const std::string& path, std::string_view bytes, std::string* reason = nullptr);

// Test seam: while one of these lives, the writes of write_file_atomically
// fail with "No space left on device" once `bytes` bytes of the file have
// been written (0 fails the first write), as a full disk would.
class ScopedWriteFailure {
 public:
  explicit ScopedWriteFailure(int64_t bytes);
  ~ScopedWriteFailure();
  ScopedWriteFailure(const ScopedWriteFailure&) = delete;
  ScopedWriteFailure& operator=(const ScopedWriteFailure&) = delete;
};

}  // namespace korvane
