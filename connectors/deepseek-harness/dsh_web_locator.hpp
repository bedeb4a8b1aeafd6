// Finding the running DeepSeek Harness web hosts of this user that serve a given dsh home:
// the command line run as a web host (`dsh web`, `dsh --profile web`) or the desktop
// application's host script, and the loopback TCP ports each listens on.
//
// DshProcessListing is the seam to the system; SystemDshProcessListing reads /proc (only the
// processes of this process's real uid; their environment is readable only to that user).
// The locator looks at one process at a time and reads the environment only of a process whose
// command line can be a web host, and of that only the variables that name its home, so that a
// poll on a machine crowded with other processes costs no more memory than on an idle one.
// Synchronous, stateless, never throws: a process that cannot be examined is no candidate.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::dsh {

struct DshWebInstance {
  std::int32_t pid = 0;
  std::vector<int> ports;  // ascending, distinct, never empty
  bool isDesktopHost = false;
  bool operator==(const DshWebInstance&) const = default;
};

class DshProcessListing {
 public:
  using Visitor = std::function<void(std::int32_t pid, const std::vector<std::string>& arguments)>;
  virtual ~DshProcessListing() = default;
  // Calls `visit` with each process of the user and its argv (the program as started first),
  // one process at a time: nothing of one process is kept once the next is looked at.
  virtual void forEachProcess(const Visitor& visit) const = 0;
  // The variables of `pid`'s environment that say which dsh home it serves (DSH_HOME and HOME,
  // those it has; none when the environment cannot be read); nullopt when one of them is too
  // long to be a path, so that the process is no candidate.
  virtual std::optional<std::map<std::string, std::string>> homeVariables(std::int32_t pid) const = 0;
  // The TCP ports `pid` listens on that take loopback connections; empty when unreadable.
  virtual std::vector<int> listeningPorts(std::int32_t pid) const = 0;
};

class SystemDshProcessListing final : public DshProcessListing {
 public:
  // A command line longer than this is no web host's (`node …/bin.js web` is short); it is not
  // read further.
  static constexpr std::size_t kMaxCommandLineBytes = 64 * 1024;
  // DSH_HOME or HOME longer than this is no path the host could serve.
  static constexpr std::size_t kMaxHomeVariableBytes = 16 * 1024;

  // `procRoot` stands in for /proc in tests; `uid` is the user whose processes count.
  explicit SystemDshProcessListing(std::filesystem::path procRoot = "/proc", uid_t uid = ::getuid());
  void forEachProcess(const Visitor& visit) const override;
  std::optional<std::map<std::string, std::string>> homeVariables(std::int32_t pid) const override;
  std::vector<int> listeningPorts(std::int32_t pid) const override;

  // One table of /proc/net/tcp or tcp6: the ports of LISTEN sockets among `inodes` bound to an
  // address that accepts loopback connections.
  static std::vector<int> listeningPortsInTable(std::string_view table, const std::vector<std::uint64_t>& inodes);

 private:
  std::filesystem::path procRoot_;
  uid_t uid_;
};

namespace DshWebLocator {

inline constexpr std::string_view kDesktopHostScript = "/@deepseek-ai/dsh-desktop-host/lib/index.js";
inline constexpr std::string_view kCommandLineScript = "/@deepseek-ai/dsh/lib/bin.js";

// Desktop hosts first, then by ascending pid.
std::vector<DshWebInstance> findInstances(const std::filesystem::path& home, const DshProcessListing& listing);
bool isWebHostCommand(const std::vector<std::string>& arguments);
bool isDesktopHostCommand(const std::vector<std::string>& arguments);
bool homeMatches(const std::map<std::string, std::string>& environment, const std::filesystem::path& home);
std::string normalizedPath(std::string_view path);

}  // namespace DshWebLocator

}  // namespace mobrel::connectors::dsh
