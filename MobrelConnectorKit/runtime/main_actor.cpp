/*
 * Keeps one optional strand behind a mutex that every function here holds for its whole body, so
 * replacing or clearing it never overlaps a read.
 */
#include "MobrelConnectorKit/runtime/main_actor.hpp"

#include <mutex>
#include <optional>
#include <stdexcept>

namespace mobrel::kit {
namespace {

std::mutex mainMutex;
std::optional<Strand> mainStrand;

}  // namespace

void MainActor::install(const Executor& executor) {
  std::lock_guard lock(mainMutex);
  mainStrand.emplace(makeStrand(executor));
}

void MainActor::uninstall() noexcept {
  std::lock_guard lock(mainMutex);
  mainStrand.reset();
}

Strand MainActor::strand() {
  std::lock_guard lock(mainMutex);
  if (!mainStrand) throw std::logic_error("the main actor is not installed");
  // Copied before the lock is released, so a later uninstall() cannot pull it from under the
  // caller.
  return *mainStrand;
}

bool MainActor::isInstalled() noexcept {
  std::lock_guard lock(mainMutex);
  return mainStrand.has_value();
}

bool MainActor::isCurrent() noexcept {
  std::lock_guard lock(mainMutex);
  // With nothing installed this yields false, where strand() would throw.
  return mainStrand && mainStrand->running_in_this_thread();
}

}  // namespace mobrel::kit
