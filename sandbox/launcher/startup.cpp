#include "sandbox/launcher/startup.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace zelm::sbx {

void prepare_process() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // Lower numbers are open by now, so the new descriptor is `fd` itself.
    const int opened = open("/dev/null", O_RDWR);
    if (opened != fd) std::abort();
  }
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace zelm::sbx
