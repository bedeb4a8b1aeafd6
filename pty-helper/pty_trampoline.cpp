#include "pty-helper/pty_trampoline.hpp"

#include "pty-helper/pty_helper.hpp"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace mobrel::pty::PTYTrampoline {

namespace {
std::mutex& flagLock() {
  static std::mutex lock;
  return lock;
}
bool flag = false;
}  // namespace

void run(int argc, char** argv) {
  {
    std::lock_guard guard(flagLock());
    flag = true;
  }
  if (argc > 1 && std::strcmp(argv[1], argument) == 0) std::exit(pty_exec_main(argc, argv));
}

bool hasRun() {
  std::lock_guard guard(flagLock());
  return flag;
}

}  // namespace mobrel::pty::PTYTrampoline
