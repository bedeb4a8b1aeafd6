// Output of `head -c <N>M /dev/zero | base64` (200 MB by default; MOBREL_TERMINAL_BENCH_MB
// sets N) through a phone terminal: the pseudo-terminal, the session's coalescing, the
// attachment's sealing and the phone's opening of every frame, against the same command
// writing into a bare pseudo-terminal that is read in a loop. Goal: at least half the bare
// rate. Bytes per second are the terminal's output bytes.
#include "MobrelAgentCore/terminals/terminal_attachment.hpp"
#include "MobrelAgentCore/terminals/terminal_sessions.hpp"
#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "pty-helper/pty_helper.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using protocol::TerminalCipher;
using protocol::TerminalMessage;

std::string command() {
  const char* mb = std::getenv("MOBREL_TERMINAL_BENCH_MB");
  return "head -c " + std::string(mb ? mb : "200") + "M /dev/zero | base64";
}

void BM_BarePseudoTerminal(benchmark::State& state) {
  std::int64_t total = 0;
  for (auto _ : state) {
    char path[128];
    const int master = pty::pty_open_master(path, sizeof path);
    const int slave = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd : {0, 1, 2}) posix_spawn_file_actions_adddup2(&actions, slave, fd);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, static_cast<short>(pty::pty_spawn_setsid_flag()));
    std::string script = command();
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), script.data(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    ::close(slave);
    std::vector<char> buffer(16384);
    for (;;) {
      const ssize_t n = ::read(master, buffer.data(), buffer.size());
      if (n > 0) {
        total += n;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  state.SetBytesProcessed(total);
}

// The phone terminals of a paired, armed workspace: the registry with the real pseudo-terminal
// factory and /bin/sh, and the workspace's attachments under the pairing's key.
struct BenchTerminals {
  boost::asio::io_context io;
  std::shared_ptr<core::RemoteControlSealing> sealing = std::make_shared<core::RemoteControlSealing>();
  protocol::PairKey key{[] {
    std::array<std::uint8_t, 32> raw{};
    raw.fill(3);
    return raw;
  }()};
  std::shared_ptr<core::WorkspaceArm> arm = std::make_shared<core::WorkspaceArm>();
  std::shared_ptr<core::TerminalSessions> sessions;
  std::unique_ptr<core::TerminalWorkspace> workspace;

  BenchTerminals() {
    sealing->configure("bench-agent", key);
    arm->set(true);
    sessions = std::make_shared<core::TerminalSessions>(
        io.get_executor(), *core::PseudoTerminals::posixFactory(MOBREL_PTY_HELPER),
        std::make_shared<core::WorkspaceBlockingExecutor>(), core::TerminalSessions::Configuration{},
        [] { return std::chrono::system_clock::now(); }, [] { return std::string("/bin/sh"); },
        [](const std::string& shell) {
          return core::TerminalShell::environment({{"PATH", "/usr/bin:/bin"}, {"PS1", ""}}, shell,
                                                  core::TerminalShell::Flavor::posix);
        });
    workspace = std::make_unique<core::TerminalWorkspace>(io.get_executor(), sessions, sealing, arm);
  }
};

void BM_PhoneTerminal(benchmark::State& state) {
  BenchTerminals t;
  auto& io = t.io;
  auto& sessions = t.sessions;
  auto& workspace = *t.workspace;
  const auto& key = t.key;
  std::int64_t total = 0;
  int badClose = 0;
  for (auto _ : state) {
    auto run = [&]() -> kit::Awaitable<void> {
      const auto id = co_await sessions->create("/tmp", 80, 24);
      auto frames = std::make_shared<kit::AsyncQueue<protocol::Bytes>>(std::numeric_limits<std::size_t>::max());
      auto closeCode = std::make_shared<int>(0);
      auto socket = std::make_shared<core::WorkspaceSocket>(
          1, [frames](protocol::Bytes m) -> kit::Awaitable<bool> { co_return frames->tryPush(std::move(m)); },
          [frames, closeCode](int code, std::string) -> kit::Awaitable<void> {
            *closeCode = code;
            frames->finish();
            co_return;
          },
          [] {});
      const std::string nonce = TerminalCipher::makeToken();
      TerminalCipher phone(key.key(protocol::PairKey::Purpose::remoteControl), "bench-agent", id, nonce,
                           TerminalCipher::Role::phone);
      auto handler = workspace.attach(id, nonce, socket);
      handler->start();
      phone.acceptHello(*co_await frames->pop());
      handler->receive(phone.seal({TerminalMessage::Resize{80, 24}}), false);
      handler->receive(phone.seal({TerminalMessage::Input{[] {
                         const std::string line = command() + "; exit\n";
                         return protocol::Bytes(line.begin(), line.end());
                       }()}}),
                       false);
      while (auto frame = co_await frames->pop()) {
        const auto message = phone.open(*frame);
        if (const auto* o = std::get_if<TerminalMessage::Output>(&message.value)) total += o->data.size();
      }
      if (*closeCode != 1000) badClose = *closeCode;
      co_await sessions->closeAll();
    };
    auto done = boost::asio::co_spawn(io, run, boost::asio::use_future);
    io.restart();
    io.run();
    done.get();
  }
  if (badClose != 0)
    state.SkipWithError(("the phone's socket closed with " + std::to_string(badClose) + ", not as exited").c_str());
  state.SetBytesProcessed(total);
}

// One keystroke from the phone to its echo back at the phone: the input frame opened, written
// to the terminal, echoed by the line discipline, coalesced for up to 20 ms, sealed and opened.
// Goal: the 20 ms window plus under 5 ms.
void BM_KeystrokeEcho(benchmark::State& state) {
  BenchTerminals t;
  auto& io = t.io;
  auto& sessions = t.sessions;
  auto& workspace = *t.workspace;
  const auto& key = t.key;
  auto run = [&]() -> kit::Awaitable<void> {
    const auto id = co_await sessions->create("/tmp", 80, 24);
    auto frames = std::make_shared<kit::AsyncQueue<protocol::Bytes>>(std::numeric_limits<std::size_t>::max());
    auto socket = std::make_shared<core::WorkspaceSocket>(
        1, [frames](protocol::Bytes m) -> kit::Awaitable<bool> { co_return frames->tryPush(std::move(m)); },
        [frames](int, std::string) -> kit::Awaitable<void> {
          frames->finish();
          co_return;
        },
        [] {});
    const std::string nonce = TerminalCipher::makeToken();
    TerminalCipher phone(key.key(protocol::PairKey::Purpose::remoteControl), "bench-agent", id, nonce,
                         TerminalCipher::Role::phone);
    auto handler = workspace.attach(id, nonce, socket);
    handler->start();
    phone.acceptHello(*co_await frames->pop());
    handler->receive(phone.seal({TerminalMessage::Resize{80, 24}}), false);
    // Up to the lock frame, then let the shell's start-up output settle.
    for (;;) {
      const auto m = phone.open(*co_await frames->pop());
      if (std::holds_alternative<TerminalMessage::Lock>(m.value)) break;
    }
    boost::asio::steady_timer settle(io, std::chrono::milliseconds(300));
    co_await settle.async_wait(boost::asio::use_awaitable);
    while (auto pending = frames->tryPop()) phone.open(*pending);  // the shell's start-up output
    for (auto _ : state) {
      handler->receive(phone.seal({TerminalMessage::Input{protocol::Bytes{'k'}}}), false);
      for (bool echoed = false; !echoed;) {
        const auto m = phone.open(*co_await frames->pop());
        if (const auto* o = std::get_if<TerminalMessage::Output>(&m.value))
          echoed = std::find(o->data.begin(), o->data.end(), 'k') != o->data.end();
      }
    }
    co_await sessions->closeAll();
  };
  auto done = boost::asio::co_spawn(io, run, boost::asio::use_future);
  io.run();
  done.get();
}

BENCHMARK(BM_BarePseudoTerminal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PhoneTerminal)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
