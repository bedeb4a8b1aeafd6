// Throughput of a phone terminal against two baselines that do the same work: the same command
// writing into a bare pseudo-terminal that is read in a loop, and the same command run under
// util-linux `script -qfc` (a pseudo-terminal relay program whose output is read from a pipe).
// Two producers, since what writes into the terminal decides what is measured:
//   - lines: `head -c <N>M /dev/zero | base64`, which writes each 76-character line on its own
//     (about 13,000 writes per MiB), so every side waits on the producer;
//   - bulk: `cat` of a file of the same base64 text, written in large blocks, so the terminal
//     path's own cost shows.
// 200 MB by default (MOBREL_TERMINAL_BENCH_MB sets N). The phone side is the pseudo-terminal,
// the session's coalescing, the attachment's sealing and the phone's opening of every frame.
// Goal: at least half the bare rate. Bytes per second are the terminal's output bytes.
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
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace MOBREL_UNITY_ID {

using namespace mobrel;
using protocol::TerminalCipher;
using protocol::TerminalMessage;

std::string megabytes() {
  const char* mb = std::getenv("MOBREL_TERMINAL_BENCH_MB");
  return mb ? mb : "200";
}

enum class Producer { lines = 0, bulk = 1 };

// The bulk producer's input: the base64 text of N MB of zeros, made once per process in the
// temporary folder, so that both producers write the same bytes.
const std::string& bulkFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/mobrel-terminal-bench-" + std::to_string(::getpid()) + ".txt";
    const std::string make = "head -c " + megabytes() + "M /dev/zero | base64 > '" + file + "'";
    if (std::system(make.c_str()) != 0) throw std::runtime_error("cannot write " + file);
    std::atexit([] { std::remove(bulkFile().c_str()); });
    return file;
  }();
  return path;
}

std::string command(Producer producer) {
  if (producer == Producer::bulk) return "cat '" + bulkFile() + "'";
  return "head -c " + megabytes() + "M /dev/zero | base64";
}

Producer producerOf(const benchmark::State& state) { return static_cast<Producer>(state.range(0)); }

void nameProducer(benchmark::State& state) { state.SetLabel(producerOf(state) == Producer::bulk ? "bulk (cat)" : "lines (base64)"); }

// Reads `fd` to its end (EOF or EIO, as a pseudo-terminal master reports a closed slave).
std::int64_t drain(int fd) {
  std::int64_t total = 0;
  std::vector<char> buffer(16384);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n > 0) {
      total += n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return total;
  }
}

void BM_BarePseudoTerminal(benchmark::State& state) {
  const std::string script = command(producerOf(state));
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
    std::string text = script;
    char* argv[] = {const_cast<char*>("sh"), const_cast<char*>("-c"), text.data(), nullptr};
    pid_t pid = -1;
    ::posix_spawn(&pid, "/bin/sh", &actions, &attributes, argv, environ);
    ::close(slave);
    total += drain(master);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  nameProducer(state);
  state.SetBytesProcessed(total);
}

// The same command under `script -qfc`: script makes the pseudo-terminal, copies what the
// command writes to its standard output (a pipe read here) and flushes after every write.
void BM_ScriptPseudoTerminal(benchmark::State& state) {
  const std::string script = command(producerOf(state));
  std::int64_t total = 0;
  for (auto _ : state) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
      state.SkipWithError("no pipe");
      return;
    }
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, devnull, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::string text = script;
    char* argv[] = {const_cast<char*>("script"), const_cast<char*>("-qfc"), text.data(), const_cast<char*>("/dev/null"), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawnp(&pid, "script", &actions, nullptr, argv, environ);
    ::close(out[1]);
    ::close(devnull);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      ::close(out[0]);
      state.SkipWithError("util-linux script is not installed");
      return;
    }
    total += drain(out[0]);
    ::waitpid(pid, nullptr, 0);
    ::close(out[0]);
  }
  nameProducer(state);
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
  const std::string script = command(producerOf(state));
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
      handler->receive(phone.seal({TerminalMessage::Input{[&script] {
                         const std::string line = script + "; exit\n";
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
  nameProducer(state);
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

// Producer 0: lines (base64); 1: bulk (cat). Compare runs of the same minutes
// (--benchmark_repetitions, or the filter per producer alternated).
BENCHMARK(BM_BarePseudoTerminal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_ScriptPseudoTerminal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_PhoneTerminal)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_KeystrokeEcho)->Unit(benchmark::kMillisecond)->Iterations(50)->UseRealTime();

}  // namespace
