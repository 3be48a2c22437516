// A stand-in for a local model server, for the supervisor's tests: it
// listens on a loopback port and answers every request with a fixed status,
// and can bind late, end after a while with a code or a signal, ignore
// SIGTERM, print to standard output, and write down its environment, its
// open descriptors and its process id, and fork a worker that outlives it
// unless its process group is killed.
//
//   zelm-fake-model-server --port N [--status 200] [--bind-after-ms 0]
//       [--never-bind] [--exit-after-ms N] [--exit-code 0] [--raise SIGNUM]
//       [--ignore-term] [--stdout TEXT] [--env-file PATH] [--fd-file PATH]
//       [--pid-file PATH] [--body TEXT] [--body-file PATH]
//       [--worker-pid-file PATH]
//
// --body-file: every answer's body is that file's text at the time of the
// request (--body while the file does not exist), so a test can change
// what the server answers while it runs.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

extern char** environ;

namespace {

struct Options {
  int port = 0;
  int status = 200;
  int bind_after_ms = 0;
  bool never_bind = false;
  int exit_after_ms = -1;
  int exit_code = 0;
  int raise_signal = 0;
  bool ignore_term = false;
  std::string stdout_text;
  std::string env_file;
  std::string fd_file;
  std::string pid_file;
  std::string body = "{}";
  std::string body_file;
  std::string worker_pid_file;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fake model server: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--port") o.port = std::atoi(next().c_str());
    else if (a == "--status") o.status = std::atoi(next().c_str());
    else if (a == "--bind-after-ms") o.bind_after_ms = std::atoi(next().c_str());
    else if (a == "--never-bind") o.never_bind = true;
    else if (a == "--exit-after-ms") o.exit_after_ms = std::atoi(next().c_str());
    else if (a == "--exit-code") o.exit_code = std::atoi(next().c_str());
    else if (a == "--raise") o.raise_signal = std::atoi(next().c_str());
    else if (a == "--ignore-term") o.ignore_term = true;
    else if (a == "--stdout") o.stdout_text = next();
    else if (a == "--env-file") o.env_file = next();
    else if (a == "--fd-file") o.fd_file = next();
    else if (a == "--pid-file") o.pid_file = next();
    else if (a == "--body") o.body = next();
    else if (a == "--body-file") o.body_file = next();
    else if (a == "--worker-pid-file") o.worker_pid_file = next();
    else {
      std::fprintf(stderr, "fake model server: unknown option %s\n", a.c_str());
      std::exit(2);
    }
  }
  return o;
}

// Written whole under a temporary name, then renamed, so a reader never
// sees half a file.
void write_file(const std::string& path, const std::string& text) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename(tmp.c_str(), path.c_str());
}

std::string open_descriptors() {
  std::string out;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return out;
  int own = ::dirfd(dir);
  while (dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::atoi(e->d_name) == own) continue;
    out += e->d_name;
    out += "\n";
  }
  ::closedir(dir);
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

std::string answer_body(const Options& o) {
  if (o.body_file.empty()) return o.body;
  std::ifstream in(o.body_file, std::ios::binary);
  if (!in) return o.body;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void serve(int client, int status, const Options& o) {
  std::string head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    ssize_t n = ::read(client, buffer, sizeof buffer);
    if (n <= 0) break;
    head.append(buffer, static_cast<std::size_t>(n));
  }
  // The request body is read whole, so closing never resets the answer.
  std::size_t end = head.find("\r\n\r\n");
  if (end != std::string::npos) {
    std::string lower = head.substr(0, end);
    for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t at = lower.find("\r\ncontent-length:");
    if (at != std::string::npos) {
      std::size_t length = std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      std::size_t have = head.size() - end - 4;
      while (have < length) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0) break;
        have += static_cast<std::size_t>(n);
      }
    }
  }
  const std::string body = answer_body(o);
  std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
                       "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(body.size()) +
                       "\r\nconnection: close\r\n\r\n" + body;
  ssize_t ignored = ::write(client, answer.data(), answer.size());
  (void)ignored;
  ::close(client);
}

}  // namespace

int main(int argc, char** argv) {
  Options o = parse(argc, argv);
  if (o.ignore_term) ::signal(SIGTERM, SIG_IGN);
  if (!o.pid_file.empty()) write_file(o.pid_file, std::to_string(::getpid()) + "\n");
  if (!o.worker_pid_file.empty()) {
    // A worker that ignores the end of its parent, as a server's own
    // worker processes do.
    pid_t worker = ::fork();
    if (worker == 0) {
      while (true) ::pause();
    }
    // One line per start: a test sees the workers of every run.
    std::ifstream earlier(o.worker_pid_file, std::ios::binary);
    std::string lines((std::istreambuf_iterator<char>(earlier)), std::istreambuf_iterator<char>());
    write_file(o.worker_pid_file, lines + std::to_string(worker) + "\n");
  }
  if (!o.env_file.empty()) {
    std::string text;
    for (char** e = environ; *e != nullptr; ++e) {
      text += *e;
      text += "\n";
    }
    write_file(o.env_file, text);
  }
  if (!o.fd_file.empty()) write_file(o.fd_file, open_descriptors());
  if (!o.stdout_text.empty()) {
    std::fputs(o.stdout_text.c_str(), stdout);
    std::fflush(stdout);
  }
  if (o.exit_after_ms >= 0) {
    std::thread([o] {
      std::this_thread::sleep_for(std::chrono::milliseconds(o.exit_after_ms));
      if (o.raise_signal != 0) {
        ::signal(o.raise_signal, SIG_DFL);
        ::raise(o.raise_signal);
      }
      std::_Exit(o.exit_code);
    }).detach();
  }
  if (o.never_bind) {
    while (true) ::pause();
  }
  if (o.bind_after_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(o.bind_after_ms));
  int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(o.port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 64) != 0) {
    std::fprintf(stderr, "fake model server: cannot listen on port %d: %s\n", o.port, std::strerror(errno));
    return 3;
  }
  while (true) {
    int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::thread(serve, client, o.status, o).detach();
  }
}
