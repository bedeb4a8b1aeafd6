/*
 * Hands every caller one shared, stateless registry that answers each look-up with nothing; the
 * static is built once, even when threads race to the first call.
 */
#include "platform/running_applications.hpp"

namespace mobrel::platform {

namespace {

class NoRunningApplications final : public RunningApplications {
 public:
  std::optional<std::string> bundleIdentifier(pid_t) const override { return std::nullopt; }
};

}  // namespace

std::shared_ptr<RunningApplications> RunningApplications::system() {
  static const auto registry = std::make_shared<NoRunningApplications>();
  return registry;
}

}  // namespace mobrel::platform
