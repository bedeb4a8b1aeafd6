// Finding the running DeepSeek Harness web hosts of this user that serve a given dsh home:
// the command line run as a web host (`dsh web`, `dsh --profile web`) or the desktop
// application's host script, and the loopback TCP ports each listens on.
//
// DshProcessListing is the seam to the system; SystemDshProcessListing reads /proc (only the
// processes of this process's real uid; their environment is readable only to that user).
// Synchronous, stateless, never throws: a process that cannot be examined is no candidate.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mobrel::connectors::dsh {

struct DshProcessInfo {
  std::int32_t pid = 0;
  std::vector<std::string> arguments;  // argv, the program as started first
  std::map<std::string, std::string> environment;
  bool operator==(const DshProcessInfo&) const = default;
};

struct DshWebInstance {
  std::int32_t pid = 0;
  std::vector<int> ports;  // ascending, distinct, never empty
  bool isDesktopHost = false;
  bool operator==(const DshWebInstance&) const = default;
};

class DshProcessListing {
 public:
  virtual ~DshProcessListing() = default;
  virtual std::vector<DshProcessInfo> processes() const = 0;
  // The TCP ports `pid` listens on that take loopback connections; empty when unreadable.
  virtual std::vector<int> listeningPorts(std::int32_t pid) const = 0;
};

class SystemDshProcessListing final : public DshProcessListing {
 public:
  // `procRoot` stands in for /proc in tests; `uid` is the user whose processes count.
  explicit SystemDshProcessListing(std::filesystem::path procRoot = "/proc", uid_t uid = ::getuid());
  std::vector<DshProcessInfo> processes() const override;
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
