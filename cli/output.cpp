#include "cli/output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>

namespace korvane {

void hold_closed_standard_streams() {
  for (int fd : {STDOUT_FILENO, STDERR_FILENO}) {
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Opened read-only, /dev/null takes the lowest free number, which is
    // this one when the lower streams are open; every write to it fails.
    const int held = ::open("/dev/null", O_RDONLY);
    if (held >= 0 && held != fd) {
      ::dup2(held, fd);
      ::close(held);
    }
  }
}

bool flushed(std::ostream& out) {
  out.flush();
  return bool(out);
}

bool write_report_within_memory(const std::function<bool()>& write, std::ostream& err) {
  try {
    return write();
  } catch (const std::bad_alloc&) {
  } catch (const std::length_error&) {
  }
  err << "There is not enough memory to write the report.\n";
  return false;
}

}  // namespace korvane
