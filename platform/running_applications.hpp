// The registry of running applications: which application (by bundle identifier) a process
// is. On this platform there is no such registry, so the system one knows no application and
// every look-up gives nothing; tests inject their own.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace mobrel::platform {

class RunningApplications {
 public:
  virtual ~RunningApplications() = default;
  // The bundle identifier of the running application with this process id, when there is
  // such an application and it has one.
  virtual std::optional<std::string> bundleIdentifier(pid_t pid) const = 0;

  static std::shared_ptr<RunningApplications> system();
};

// Answers from a function; for tests and for callers that know better.
class RunningApplicationsLookup final : public RunningApplications {
 public:
  using Lookup = std::function<std::optional<std::string>(pid_t)>;
  explicit RunningApplicationsLookup(Lookup lookup) : lookup_(std::move(lookup)) {}
  std::optional<std::string> bundleIdentifier(pid_t pid) const override { return lookup_ ? lookup_(pid) : std::nullopt; }

 private:
  Lookup lookup_;
};

}  // namespace mobrel::platform
