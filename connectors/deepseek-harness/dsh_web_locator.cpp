#include "connectors/deepseek-harness/dsh_web_locator.hpp"

#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/transports/loopback_peer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace mobrel::connectors::dsh {

namespace {

std::optional<std::string> readWhole(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

class Descriptor {
 public:
  explicit Descriptor(const std::filesystem::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  bool isOpen() const { return fd_ >= 0; }
  // What read(2) gives, a read interrupted by a signal tried again.
  ssize_t read(char* buffer, std::size_t size) const {
    for (;;) {
      const auto n = ::read(fd_, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

 private:
  int fd_;
};

// The file's bytes when it can be read and holds at most `limit` of them.
std::optional<std::string> readAtMost(const std::filesystem::path& path, std::size_t limit) {
  const Descriptor file(path);
  if (!file.isOpen()) return std::nullopt;
  std::string text;
  char buffer[4096];
  for (;;) {
    const auto n = file.read(buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) return text;
    if (text.size() + static_cast<std::size_t>(n) > limit) return std::nullopt;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<std::string> splitNul(std::string_view data) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < data.size()) {
    const auto end = data.find('\0', start);
    out.emplace_back(data.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::string lastComponent(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool acceptsLoopback(const unsigned char* address, bool v6) {
  if (!v6) return (address[0] == 0 && address[1] == 0 && address[2] == 0 && address[3] == 0) || address[0] == 127;
  bool allZero = true;
  for (int i = 0; i < 16; ++i) allZero = allZero && address[i] == 0;
  if (allZero) return true;
  bool prefixZero = true;
  for (int i = 0; i < 15; ++i) prefixZero = prefixZero && address[i] == 0;
  if (prefixZero && address[15] == 1) return true;  // ::1
  for (int i = 0; i < 10; ++i) {
    if (address[i] != 0) return false;
  }
  return address[10] == 0xff && address[11] == 0xff && address[12] == 127;
}

}  // namespace

SystemDshProcessListing::SystemDshProcessListing(std::filesystem::path procRoot, uid_t uid)
    : procRoot_(std::move(procRoot)), uid_(uid) {}

void SystemDshProcessListing::forEachProcess(const Visitor& visit) const {
  std::error_code error;
  for (std::filesystem::directory_iterator it(procRoot_, error), end; !error && it != end; it.increment(error)) {
    const auto name = it->path().filename().string();
    std::int32_t pid = 0;
    const auto [ptr, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || ptr != name.data() + name.size() || pid <= 0) continue;
    struct stat info {};
    if (::stat(it->path().c_str(), &info) != 0 || info.st_uid != uid_) continue;
    const auto cmdline = readAtMost(it->path() / "cmdline", kMaxCommandLineBytes);
    if (!cmdline || cmdline->empty()) continue;
    const auto arguments = splitNul(*cmdline);
    if (!arguments.empty()) visit(pid, arguments);
  }
}

std::optional<std::map<std::string, std::string>> SystemDshProcessListing::homeVariables(std::int32_t pid) const {
  static constexpr std::array<std::string_view, 2> kWanted{"DSH_HOME=", "HOME="};
  std::map<std::string, std::string> found;
  const Descriptor file(procRoot_ / std::to_string(pid) / "environ");
  if (!file.isOpen()) return found;
  // Read a piece at a time; only an entry that is (or may still become) one of the wanted ones
  // is kept, so that what is held does not grow with the environment.
  std::string entry;
  bool skipping = false;  // the entry being read is none of the wanted ones
  auto keep = [&] {
    for (const auto name : kWanted) {
      if (entry.starts_with(name)) found.insert_or_assign(std::string(name.substr(0, name.size() - 1)), entry.substr(name.size()));
    }
  };
  char buffer[16 * 1024];
  for (;;) {
    const auto n = file.read(buffer, sizeof buffer);
    if (n <= 0) break;
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const char c = buffer[i];
      if (c == '\0') {
        // An empty entry ends the environment.
        if (!skipping && entry.empty()) return found;
        if (!skipping) keep();
        entry.clear();
        skipping = false;
        continue;
      }
      if (skipping) continue;
      entry.push_back(c);
      bool wanted = false;
      for (const auto name : kWanted) {
        if (entry.size() <= name.size() ? name.starts_with(entry) : entry.starts_with(name)) {
          if (entry.size() > name.size() + kMaxHomeVariableBytes) return std::nullopt;
          wanted = true;
        }
      }
      if (!wanted) {
        skipping = true;
        entry.clear();
      }
    }
  }
  if (!skipping && !entry.empty()) keep();
  return found;
}

std::vector<int> SystemDshProcessListing::listeningPortsInTable(std::string_view table,
                                                                const std::vector<std::uint64_t>& inodes) {
  std::set<int> ports;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout;
    std::uint64_t inode = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode)) continue;
    if (state != "0A" || std::find(inodes.begin(), inodes.end(), inode) == inodes.end()) continue;
    const auto colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto hex = std::string_view(local).substr(0, colon);
    const bool v6 = hex.size() == 32;
    if (!v6 && hex.size() != 8) continue;
    unsigned char address[16] = {};
    bool ok = true;
    // Each 32-bit word is printed in host order (little-endian here).
    for (std::size_t word = 0; word < hex.size() / 8 && ok; ++word) {
      std::uint32_t value = 0;
      const auto* begin = hex.data() + word * 8;
      ok = std::from_chars(begin, begin + 8, value, 16).ec == std::errc();
      for (int byte = 0; byte < 4; ++byte) address[word * 4 + byte] = static_cast<unsigned char>(value >> (8 * byte));
    }
    int port = 0;
    const auto portText = std::string_view(local).substr(colon + 1);
    if (!ok || std::from_chars(portText.data(), portText.data() + portText.size(), port, 16).ec != std::errc() || port == 0)
      continue;
    if (acceptsLoopback(address, v6)) ports.insert(port);
  }
  return {ports.begin(), ports.end()};
}

std::vector<int> SystemDshProcessListing::listeningPorts(std::int32_t pid) const {
  std::vector<std::uint64_t> inodes;
  std::error_code error;
  const auto fds = procRoot_ / std::to_string(pid) / "fd";
  for (std::filesystem::directory_iterator it(fds, error), end; !error && it != end; it.increment(error)) {
    std::error_code linkError;
    const auto target = std::filesystem::read_symlink(it->path(), linkError).string();
    if (linkError || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
    std::uint64_t inode = 0;
    const auto digits = std::string_view(target).substr(8, target.size() - 9);
    if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec == std::errc()) inodes.push_back(inode);
  }
  if (inodes.empty()) return {};
  std::set<int> ports;
  // This machine's own listeners: the kernel's listening tables, else /proc/net/tcp*.
  if (procRoot_ == "/proc") {
    if (const auto listeners = kit::listeningTcpSockets()) {
      for (const auto& listener : *listeners) {
        if (listener.port != 0 && std::find(inodes.begin(), inodes.end(), listener.inode) != inodes.end() &&
            acceptsLoopback(listener.address, listener.v6)) {
          ports.insert(listener.port);
        }
      }
      return {ports.begin(), ports.end()};
    }
  }
  for (const char* table : {"net/tcp", "net/tcp6"}) {
    if (const auto text = readWhole(procRoot_ / table)) {
      for (const int port : listeningPortsInTable(*text, inodes)) ports.insert(port);
    }
  }
  return {ports.begin(), ports.end()};
}

namespace DshWebLocator {

bool isDesktopHostCommand(const std::vector<std::string>& arguments) {
  return std::any_of(arguments.begin(), arguments.end(),
                     [](const std::string& argument) { return argument.ends_with(kDesktopHostScript); });
}

bool isWebHostCommand(const std::vector<std::string>& arguments) {
  if (isDesktopHostCommand(arguments)) return true;
  auto executable = std::find_if(arguments.begin(), arguments.end(), [](const std::string& argument) {
    return argument.ends_with(kCommandLineScript) || (!argument.starts_with("@") && lastComponent(argument) == "dsh");
  });
  if (executable == arguments.end()) return false;
  const std::vector<std::string> rest(std::next(executable), arguments.end());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--profile=web") return true;
    if (rest[i] == "--profile" && i + 1 < rest.size() && rest[i + 1] == "web") return true;
  }
  for (std::size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--profile") {
      ++i;
      continue;
    }
    if (rest[i].starts_with("-")) continue;
    return rest[i] == "web";
  }
  return false;
}

std::string normalizedPath(std::string_view path) {
  std::string expanded = kit::AgentBinary::expandTilde(path);
  std::string text = std::filesystem::path(expanded).lexically_normal().string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  std::error_code error;
  auto resolved = std::filesystem::weakly_canonical(text, error);
  if (error) return text;
  std::string out = resolved.string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  return out;
}

bool homeMatches(const std::map<std::string, std::string>& environment, const std::filesystem::path& home) {
  std::string processHome;
  if (const auto it = environment.find("DSH_HOME"); it != environment.end() && !it->second.empty()) {
    processHome = it->second;
  } else if (const auto base = environment.find("HOME"); base != environment.end() && !base->second.empty()) {
    processHome = base->second + "/.dsh";
  } else {
    processHome = kit::AgentBinary::expandTilde("~") + "/.dsh";
  }
  return normalizedPath(processHome) == normalizedPath(home.string());
}

std::vector<DshWebInstance> findInstances(const std::filesystem::path& home, const DshProcessListing& listing) {
  struct Candidate {
    std::int32_t pid;
    bool isDesktopHost;
  };
  std::vector<Candidate> candidates;
  listing.forEachProcess([&](std::int32_t pid, const std::vector<std::string>& arguments) {
    if (!isWebHostCommand(arguments)) return;
    const auto variables = listing.homeVariables(pid);
    if (variables && homeMatches(*variables, home)) candidates.push_back({pid, isDesktopHostCommand(arguments)});
  });
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    if (a.isDesktopHost != b.isDesktopHost) return a.isDesktopHost;
    return a.pid < b.pid;
  });
  std::vector<DshWebInstance> out;
  for (const auto& candidate : candidates) {
    auto ports = listing.listeningPorts(candidate.pid);
    if (ports.empty()) continue;
    out.push_back({candidate.pid, std::move(ports), candidate.isDesktopHost});
  }
  return out;
}

}  // namespace DshWebLocator

}  // namespace mobrel::connectors::dsh
