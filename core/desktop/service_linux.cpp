#include "desktop/service_linux.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "desktop/system_exec.h"
#include "desktop/system_files.h"
#include "kolvcore/owned.h"
#include "kolvcore/tun_linux.h"

namespace kolvd {

namespace {

constexpr const char* kUnit = "kolvd.service";

Result<int> systemdVersion(const std::string& systemctl) {
  auto r = runProgram({systemctl, "--version"}, true);
  if (!r.ok()) return r.error;
  // "systemd 252 (252.38-1~deb12u1)"
  if (r->out.starts_with("systemd ")) return std::atoi(r->out.c_str() + 8);
  return 0;
}

Result<std::string> runningProgram() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return Error(sysError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

// systemd reads C escapes, "%" specifiers and "$" variables in ExecStart.
std::string execWord(const std::string& path) {
  std::string w;
  for (char c : path) {
    if (c == '%')
      w += "%%";
    else if (c == '$')
      w += "$$";
    else if (c == '\\' || c == '"')
      (w += '\\') += c;
    else
      w += c;
  }
  if (path.find_first_of(" \t") != std::string::npos) return "\"" + w + "\"";
  return w;
}

bool busy(const std::string& state) {
  return state == "active" || state == "activating" || state == "deactivating" ||
         state == "reloading";
}

Error notify(const std::string& where, const char* message) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (where.size() >= sizeof addr.sun_path) return "the service manager's socket name is too long";
  std::memcpy(addr.sun_path, where.data(), where.size());
  if (addr.sun_path[0] == '@') addr.sun_path[0] = '\0';  // an abstract socket name
  int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + std::strerror(errno);
  auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + where.size());
  ssize_t n = ::sendto(fd, message, std::strlen(message), MSG_NOSIGNAL,
                       reinterpret_cast<sockaddr*>(&addr), len);
  int e = errno;
  ::close(fd);
  if (n < 0) return "notify " + where + ": " + std::strerror(e);
  return {};
}

std::vector<std::string> clearTunnel() {
  kolvcore::tun::cleanup();
  return kolvcore::tun::leftovers();
}

}  // namespace

Result<std::string> unitText(const std::string& program, int systemdVersion) {
  for (unsigned char c : program)
    if (c < 0x20 || c == 0x7f)
      return Error("the program path cannot stand in a unit file: " + program);
  std::string t;
  t += "[Unit]\n";
  t += "Description=The tunnel of the KOLV app\n";
  // Restarts after failures never run out.
  t += "StartLimitIntervalSec=0\n";
  t += "\n[Service]\n";
  t += "Type=notify\n";
  t += "ExecStart=" + execWord(program) + " service\n";
  // Also after `quit`, which ends the daemon without a stop so that the
  // program file then in place starts.
  t += "Restart=always\n";
  t += "RestartSec=2\n";
  // The stop goes to the daemon alone; it ends its engine child itself, so
  // the last status is the daemon's ending "off", not a child that died.
  t += "KillMode=mixed\n";
  if (systemdVersion >= 254) {
    // 2 s, then about 11 s, then 60 s for every later restart.
    t += "RestartSteps=2\n";
    t += "RestartMaxDelaySec=60\n";
  }
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

Error service(const std::string& word, const ServiceSetup& setup) {
  if (word != "install" && word != "uninstall") return "no such service word: " + word;
  // systemd shows that it runs by this folder (what sd_booted looks at).
  struct stat st {};
  bool managed = ::stat(setup.managerDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  Result<int> version = managed ? systemdVersion(setup.systemctl) : Result<int>(Error("systemd does not run"));
  if (word == "install") {
    if (!managed) return "install needs systemd, which does not run on this computer: the service cannot be registered";
    if (!version.ok()) return version.error;
  }
  auto ctl = [&](std::vector<std::string> args, bool capture = false) {
    args.insert(args.begin(), setup.systemctl);
    return runProgram(args, capture);
  };
  std::string unitPath = setup.unitDir + "/" + kUnit;
  Error removed;
  if (!version.ok()) {
    std::cerr << "uninstall: there is no service to remove: " << version.error.text << "\n";
  } else if (::lstat(unitPath.c_str(), &st) == 0) {
    ctl({"stop", kUnit});
    for (int i = 0; i < 150; ++i) {
      auto r = ctl({"is-active", kUnit}, true);
      if (!r.ok()) break;
      std::string state = r->out.substr(0, r->out.find('\n'));
      if (!busy(state)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    ctl({"disable", kUnit});
    if (::unlink(unitPath.c_str()) != 0)
      removed = sysError("remove", unitPath, errno);
    else
      ctl({"daemon-reload"});
  }
  // The TUN device belongs to the engine's process and goes with it: there
  // is no driver to remove. The blocking routes, rules and firewall table of
  // a tunnel whose child crashed do stay, and must not outlive the service,
  // with a service manager or without one.
  if (word == "uninstall") {
    std::vector<std::string> stays = setup.clearTunnel ? setup.clearTunnel() : clearTunnel();
    if (!stays.empty()) {
      std::string list;
      for (const std::string& s : stays) list += (list.empty() ? "" : ", ") + s;
      std::cerr << "uninstall: the tunnel's rules stay: " << list << "\n";
    }
    return removed;
  }
  if (removed) return removed;

  auto program = setup.program.empty() ? runningProgram() : Result<std::string>(setup.program);
  if (!program.ok()) return program.error;
  // The service runs the program as root at every start: a file that another
  // user could change would run as root.
  if (std::string why = kolvcore::othersCanChange(*program); !why.empty())
    return "install: " + *program + " is not registered: " + why +
           " (the program and its folders must belong to root, and no one else may write them)";
  auto text = unitText(*program, *version);
  if (!text.ok()) return text.error;
  if (Error e = makeFolders(setup.unitDir)) return e;
  if (Error e = writeAtomic(unitPath, *text, 0644)) return e;
  for (std::vector<std::string> step :
       {std::vector<std::string>{"daemon-reload"}, {"enable", kUnit}, {"start", kUnit}}) {
    auto r = ctl(step);
    step.insert(step.begin(), setup.systemctl);
    if (Error e = ranError(step, r)) return e;
  }
  return {};
}

int runService(const StartFn& start) {
  const char* where = std::getenv("NOTIFY_SOCKET");
  if (!where || !*where) {
    std::cerr << "service: not started by the service manager (NOTIFY_SOCKET is not set)\n";
    return 1;
  }
  std::string socket = where;
  ::unsetenv("NOTIFY_SOCKET");  // not for the engine children
  // Blocked before the daemon's tasks start, so that they all inherit the
  // mask and the signals reach sigwait here.
  sigset_t stops, old;
  sigemptyset(&stops);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stops, &old);
  auto stop = start();
  if (!stop.ok()) {
    std::cerr << stop.error.text << "\n";
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return 1;
  }
  if (Error e = notify(socket, "READY=1")) std::cerr << e.text << "\n";
  int sig = 0;
  while (sigwait(&stops, &sig) != 0) {
  }
  if (Error e = notify(socket, "STOPPING=1")) std::cerr << e.text << "\n";
  (*stop)();
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return 0;
}

}  // namespace kolvd
