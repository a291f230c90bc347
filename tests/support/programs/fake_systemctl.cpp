// A stand-in for the service manager's command-line tool in tests that run in a private mount
// namespace with this program bound over /usr/bin/systemctl. It logs every call (arguments and
// LC_ALL) to $FAKE_SYSTEMCTL_DIR/log, answers with scripted exits, and its `start` runs the
// unit's ExecStart with the unit's Environment= in the background, so that the start-up handshake
// runs for real.
//
// Installed under the name "trovane" it holds a database instead: `trovane hold <file>` takes the
// file's lock and waits for a signal, as a running copy of the program would.

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string dir() {
  const char* d = std::getenv("FAKE_SYSTEMCTL_DIR");
  return d ? d : "/tmp";
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Running and not a zombie.
bool alive(pid_t pid) {
  std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(") ");
  return close != std::string::npos && stat.size() > close + 2 && stat[close + 2] != 'Z';
}

// One word of ExecStart: quotes removed, backslash escapes and %% decoded.
std::vector<std::string> split_command(const std::string& line) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    if (i >= line.size()) break;
    std::string word;
    bool quoted = line[i] == '"';
    if (quoted) ++i;
    while (i < line.size() && (quoted ? line[i] != '"' : line[i] != ' ')) {
      char c = line[i++];
      if (c == '\\' && i < line.size()) {
        char e = line[i++];
        if (e == 'n') word += '\n';
        else if (e == 't') word += '\t';
        else if (e == 'r') word += '\r';
        else if (e == 'x' && i + 1 < line.size()) {
          word += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
          i += 2;
        } else word += e;
      } else if (c == '%' && i < line.size() && line[i] == '%') {
        word += '%';
        ++i;
      } else {
        word += c;
      }
    }
    if (quoted) ++i;
    words.push_back(word);
  }
  if (!words.empty() && !words[0].empty() && words[0][0] == ':') words[0].erase(0, 1);
  return words;
}

int start(const std::string& unit) {
  std::ifstream in("/etc/systemd/system/" + unit);
  std::string line;
  std::vector<std::string> env;
  std::vector<std::string> command;
  while (std::getline(in, line)) {
    if (line.rfind("Environment=", 0) == 0) env.push_back(line.substr(12));
    if (line.rfind("ExecStart=", 0) == 0) command = split_command(line.substr(10));
  }
  if (command.empty()) {
    std::fprintf(stderr, "Unit %s not found.\n", unit.c_str());
    return 5;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int out = ::open((dir() + "/service.out").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    int err = ::open((dir() + "/service.err").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ::dup2(out, 1);
    ::dup2(err, 2);
    for (auto& e : env) ::putenv(e.data());
    ::unsetenv("LC_ALL");
    std::vector<char*> argv;
    for (auto& w : command) argv.push_back(w.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    _exit(127);
  }
  std::ofstream(dir() + "/mainpid") << pid;
  return 0;
}

int stop() {
  std::string text = slurp(dir() + "/mainpid");
  if (text.empty()) return 0;
  pid_t pid = std::stoi(text);
  if (alive(pid)) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 1000 && alive(pid); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::remove((dir() + "/mainpid").c_str());
  return 0;
}

int show() {
  std::string override_text = slurp(dir() + "/mainpid-override");
  if (!override_text.empty()) {
    std::printf("%s", override_text.c_str());
    return 0;
  }
  std::string text = slurp(dir() + "/mainpid");
  pid_t pid = text.empty() ? 0 : std::stoi(text);
  std::printf("%d\n", pid != 0 && alive(pid) ? pid : 0);
  return 0;
}

int hold(const char* path) {
  int fd = ::open(path, O_RDWR | O_CREAT, 0600);
  if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) return 3;
  std::ofstream(std::string(path) + ".held") << ::getpid();
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  if (self.size() >= 7 && self.substr(self.size() - 7) == "trovane" && argc == 3 && std::strcmp(argv[1], "hold") == 0) {
    return hold(argv[2]);
  }
  {
    std::ofstream log(dir() + "/log", std::ios::app);
    for (int i = 1; i < argc; ++i) log << (i > 1 ? " " : "") << argv[i];
    const char* lc = std::getenv("LC_ALL");
    log << " | LC_ALL=" << (lc ? lc : "") << "\n";
  }
  std::string verb = argc > 1 ? argv[1] : "";
  std::string scripted = slurp(dir() + "/exit-" + verb);
  if (!scripted.empty()) {
    if (scripted.rfind("signal", 0) == 0) ::raise(SIGKILL);
    std::istringstream in(scripted);
    int code = 0;
    in >> code;
    std::string message;
    std::getline(in >> std::ws, message);
    std::fprintf(stderr, "%s\n", message.c_str());
    return code;
  }
  if (verb == "start" && argc > 2) return start(argv[2]);
  if (verb == "stop") return stop();
  if (verb == "show") return show();
  return 0;
}
