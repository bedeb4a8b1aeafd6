// The terminal registry and the attachment with real login shells on real pseudo-terminals:
// the socket side is a WorkspaceSocket whose messages the test opens with the phone's cipher.
#include "MobrelAgentCore/terminals/terminal_attachment.hpp"
#include "MobrelAgentCore/terminals/terminal_sessions.hpp"
#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"
#include "MobrelAgentCore/workspace/workspace_blocking_executor.hpp"
#include "MobrelConnectorKit/runtime/async_event.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include "testing/run_co.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using mobrel::testing::eventually;
using mobrel::testing::runCo;
using protocol::Bytes;
using protocol::TerminalCipher;
using protocol::TerminalMessage;
using protocol::WorkspaceError;
using protocol::WorkspaceFailure;
using Code = WorkspaceFailure::Code;

protocol::PairKey pairKey() {
  std::array<std::uint8_t, 32> raw{};
  raw.fill(5);
  return protocol::PairKey(raw);
}

// One tunnelled socket as the test sees it: the messages the attachment sent, and its close.
// While held, sends wait until the hold is released.
struct SocketProbe {
  std::shared_ptr<kit::AsyncQueue<Bytes>> messages =
      std::make_shared<kit::AsyncQueue<Bytes>>(std::numeric_limits<std::size_t>::max());
  std::shared_ptr<std::optional<std::pair<int, std::string>>> closeFrame =
      std::make_shared<std::optional<std::pair<int, std::string>>>();
  std::shared_ptr<std::optional<kit::AsyncEvent>> holdSlot = std::make_shared<std::optional<kit::AsyncEvent>>();
  std::shared_ptr<WorkspaceSocket> socket;

  SocketProbe() {
    auto queue = messages;
    auto close = closeFrame;
    auto slot = holdSlot;
    socket = std::make_shared<WorkspaceSocket>(
        1,
        [queue, slot](Bytes message) -> kit::Awaitable<bool> {
          if (auto hold = *slot) co_await hold->wait();
          co_return queue->tryPush(std::move(message));
        },
        [queue, close](int code, std::string reason) -> kit::Awaitable<void> {
          *close = std::make_pair(code, std::move(reason));
          queue->finish();
          co_return;
        },
        [] {});
  }
  void hold() { *holdSlot = kit::AsyncEvent(); }
  void release() {
    if (auto hold = *holdSlot) hold->set();
    holdSlot->reset();
  }
};

// The phone's half of one socket.
struct PhoneEnd {
  TerminalCipher cipher;
  SocketProbe& probe;
  std::shared_ptr<WorkspaceSocketHandler> handler;

  // The next frame, opened; nothing once the socket closed.
  kit::Awaitable<std::optional<TerminalMessage>> next() {
    auto bytes = co_await probe.messages->pop();
    if (!bytes) co_return std::nullopt;
    if (!cipher.serverNonce()) {
      cipher.acceptHello(*bytes);
      co_return TerminalMessage{TerminalMessage::Hello{}};
    }
    co_return cipher.open(*bytes);
  }
  void send(const TerminalMessage& message) { handler->receive(cipher.seal(message), false); }
  // Output until `needle` shows, or the socket closes (false).
  kit::Awaitable<bool> outputUntil(std::string& seen, const std::string& needle) {
    while (seen.find(needle) == std::string::npos) {
      auto m = co_await next();
      if (!m) co_return false;
      if (auto* o = std::get_if<TerminalMessage::Output>(&m->value)) seen.append(o->data.begin(), o->data.end());
    }
    co_return true;
  }
  std::optional<std::pair<int, std::string>> closed() const { return *probe.closeFrame; }
};

class TerminalsTest : public ::testing::Test {
 protected:
  TerminalsTest() {
    sealing->configure("agent-7", pairKey());
    home = std::filesystem::temp_directory_path() / ("mobrel-term-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home);
  }
  ~TerminalsTest() override { std::filesystem::remove_all(home); }

  std::shared_ptr<TerminalSessions> makeRegistry(TerminalSessions::Configuration configuration = {}) {
    auto factory = *PseudoTerminals::posixFactory(MOBREL_PTY_HELPER);
    auto registry = std::make_shared<TerminalSessions>(
        io.get_executor(), factory, std::make_shared<WorkspaceBlockingExecutor>(), configuration, [this] { return now; },
        [] { return std::string("/bin/bash"); },
        [this](const std::string& shell) {
          auto base = terminaltest::plainEnvironment();
          base["HOME"] = home.string();
          base["MOBREL_TASK_TOKEN"] = "secret-token";
          return TerminalShell::environment(base, shell, TerminalShell::Flavor::posix);
        });
    workspace = std::make_shared<TerminalWorkspace>(io.get_executor(), registry, sealing, arm);
    return registry;
  }

  PhoneEnd open(SocketProbe& probe, const std::string& sessionId) {
    const std::string nonce = TerminalCipher::makeToken();
    auto handler = workspace->attach(sessionId, nonce, probe.socket);
    const auto key = pairKey().key(protocol::PairKey::Purpose::remoteControl);
    PhoneEnd phone{TerminalCipher(key, "agent-7", sessionId, nonce, TerminalCipher::Role::phone), probe, handler};
    if (handler) handler->start();
    return phone;
  }

  // The handshake up to the lock frame; the phone's first frame is a resize.
  kit::Awaitable<std::string> handshake(PhoneEnd& phone, std::uint16_t cols = 80, std::uint16_t rows = 24,
                                        bool* lockArmed = nullptr) {
    std::string replay;
    EXPECT_TRUE(co_await phone.next());  // the hello
    phone.send({TerminalMessage::Resize{cols, rows}});
    for (;;) {
      auto m = co_await phone.next();
      if (!m) {
        ADD_FAILURE() << "closed during the handshake";
        co_return replay;
      }
      if (auto* o = std::get_if<TerminalMessage::Output>(&m->value)) replay.append(o->data.begin(), o->data.end());
      if (auto* l = std::get_if<TerminalMessage::Lock>(&m->value)) {
        if (lockArmed) *lockArmed = l->armed;
        co_return replay;
      }
    }
  }

  // Until the session has handed every pending byte to its listeners.
  static kit::Awaitable<void> untilDrained(TerminalSession& session) {
    boost::asio::steady_timer t(co_await boost::asio::this_coro::executor);
    for (int i = 0; i < 3; ++i) {  // the output may still be on its way into the session
      t.expires_after(std::chrono::milliseconds(5));
      co_await t.async_wait(boost::asio::use_awaitable);
      while (co_await session.pendingOutput() > 0) {
        t.expires_after(std::chrono::milliseconds(2));
        co_await t.async_wait(boost::asio::use_awaitable);
      }
    }
  }

  static kit::Awaitable<WorkspaceFailure> failureOf(kit::Awaitable<std::string> call) {
    try {
      co_await std::move(call);
    } catch (const WorkspaceError& e) {
      co_return e.failure();
    }
    co_return WorkspaceFailure{.code = Code::exists, .detail = "no failure"};
  }

  boost::asio::io_context& io = terminaltest::terminalTestIo();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  std::shared_ptr<RemoteControlSealing> sealing = std::make_shared<RemoteControlSealing>();
  std::shared_ptr<WorkspaceArm> arm = std::make_shared<WorkspaceArm>();
  std::shared_ptr<TerminalWorkspace> workspace;
  std::filesystem::path home;
};

TEST_F(TerminalsTest, CreationRefusesBadSizesPathsAndTheNinthTerminal) {
  auto registry = makeRegistry({.maxSessions = 2});
  std::filesystem::create_directories(home / "a" / "b");
  std::ofstream(home / "file") << "x";
  std::vector<int> reports;
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    co_await registry->setObserver([&](int n) { reports.push_back(n); });
    const std::string dir = home.string();
    struct Case {
      std::string cwd;
      std::int64_t cols, rows;
      WorkspaceFailure expected;
    };
    const std::vector<Case> cases = {
        {dir, 0, 24, {.code = Code::invalid}},
        {dir, 80, 1001, {.code = Code::invalid}},
        {"relative/path", 80, 24, {.code = Code::invalid}},
        {"", 80, 24, {.code = Code::invalid}},
        {dir + "/missing", 80, 24, {.code = Code::notFound}},
        {dir + "/file", 80, 24, {.code = Code::notDirectory}},
    };
    for (const auto& c : cases) {
      const auto failure = co_await failureOf(registry->create(c.cwd, c.cols, c.rows));
      EXPECT_EQ(failure.code, c.expected.code) << c.cwd << " " << c.cols << "x" << c.rows;
    }
    const auto first = co_await registry->create(dir + "/a/../a/./b", 1, 1000);
    const auto second = co_await registry->create(dir, 1000, 1);
    // A bad size still reports invalid with the registry full.
    EXPECT_EQ((co_await failureOf(registry->create(dir, 0, 1))).code, Code::invalid);
    const auto full = co_await failureOf(registry->create(dir, 80, 24));
    EXPECT_EQ(full.code, Code::failed);
    EXPECT_EQ(full.detail, "too many terminals");
    const auto list = co_await registry->list();
    EXPECT_EQ(list.size(), 2u);
    const auto& opened = list[0].id == first ? list[0] : list[1];
    EXPECT_EQ(opened.cwd, dir + "/a/b");
    EXPECT_EQ(opened.title, "bash");
    EXPECT_EQ(list[0].createdAt, 1'700'000'000'000);
    EXPECT_LT(list[0].id, list[1].id);  // same createdAt: ordered by id
    EXPECT_TRUE(TerminalCipher::isWellFormedToken(first));
    EXPECT_EQ(registry->hasExited(first), false);
    EXPECT_EQ(registry->hasExited("nope"), std::nullopt);
    try {
      co_await registry->close("nope");
      ADD_FAILURE();
    } catch (const WorkspaceError& e) {
      EXPECT_EQ(e.failure().code, Code::notFound);
    }
    co_await registry->close(first);
    EXPECT_EQ((co_await registry->list()).size(), 1u);
    co_await registry->closeAll();
    EXPECT_TRUE((co_await registry->list()).empty());
    (void)second;
  });
  EXPECT_EQ(reports, (std::vector<int>{0, 1, 2, 1, 0}));
}

// A factory that takes its time, as a spawn on a loaded machine may; it records what it made.
struct SlowFactory {
  std::chrono::milliseconds delay;
  std::shared_ptr<std::vector<std::shared_ptr<PseudoTerminal>>> made =
      std::make_shared<std::vector<std::shared_ptr<PseudoTerminal>>>();
  std::shared_ptr<std::mutex> lock = std::make_shared<std::mutex>();
  PseudoTerminalFactory operator()() const {
    auto real = *PseudoTerminals::posixFactory(MOBREL_PTY_HELPER);
    return [real, delay = delay, made = made, lock = lock](const PseudoTerminalLaunch& launch) {
      std::this_thread::sleep_for(delay);
      auto terminal = real(launch);
      std::lock_guard guard(*lock);
      made->push_back(terminal);
      return terminal;
    };
  }
};

TEST_F(TerminalsTest, ACreationOvertakenByACloseAllOrItsTimeOutLeavesNoShellBehind) {
  const auto launchIn = [this](SlowFactory slow, std::chrono::milliseconds timeout) {
    return std::make_shared<TerminalSessions>(
        io.get_executor(), slow(), std::make_shared<WorkspaceBlockingExecutor>(8, timeout),
        TerminalSessions::Configuration{}, [this] { return now; }, [] { return std::string("/bin/sh"); },
        [](const std::string& shell) {
          return TerminalShell::environment(terminaltest::plainEnvironment(), shell, TerminalShell::Flavor::posix);
        });
  };
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    // A close-all while the shell is being spawned.
    SlowFactory slow{std::chrono::milliseconds(300)};
    auto registry = launchIn(slow, std::chrono::seconds(20));
    auto pending = std::make_shared<std::optional<WorkspaceFailure>>();
    boost::asio::co_spawn(
        io,
        [registry, pending, dir = home.string()]() -> kit::Awaitable<void> {
          *pending = co_await failureOf(registry->create(dir, 80, 24));
        },
        boost::asio::detached);
    boost::asio::steady_timer t(io, std::chrono::milliseconds(50));
    co_await t.async_wait(boost::asio::use_awaitable);
    co_await registry->closeAll();
    EXPECT_TRUE(co_await eventually([&] { return pending->has_value(); }));
    const auto failure = pending->value_or(WorkspaceFailure{});
    EXPECT_EQ(failure.code, Code::failed);
    EXPECT_EQ(failure.detail, std::nullopt);
    EXPECT_TRUE((co_await registry->list()).empty());
    EXPECT_EQ(slow.made->size(), 1u);
    if (!slow.made->empty()) EXPECT_EQ(co_await slow.made->front()->waitExit(), 129);  // hung up

    // A spawn that outlasts the executor's wait: the creation times out and the late shell is
    // hung up on arrival.
    SlowFactory late{std::chrono::milliseconds(400)};
    auto timed = launchIn(late, std::chrono::milliseconds(100));
    const auto timedOut = co_await failureOf(timed->create(home.string(), 80, 24));
    EXPECT_EQ(timedOut.code, Code::timeout);
    EXPECT_TRUE(co_await eventually([&] {
      std::lock_guard guard(*late.lock);
      return !late.made->empty();
    }));
    EXPECT_EQ(co_await late.made->front()->waitExit(), 129);
    EXPECT_TRUE((co_await timed->list()).empty());
    EXPECT_EQ(co_await timed->liveCount(), 0);
  });
}

TEST_F(TerminalsTest, AnExitedShellStaysListedButFreesItsPlace) {
  auto registry = makeRegistry({.maxSessions = 1});
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    auto session = co_await registry->session(id);
    co_await session->write(terminaltest::bytesOf("exit 4\n"));
    EXPECT_TRUE(co_await eventually([&] { return registry->hasExited(id) == true; }));
    EXPECT_EQ(co_await registry->liveCount(), 0);
    const auto again = co_await registry->create(home.string(), 80, 24);
    const auto list = co_await registry->list();
    EXPECT_EQ(list.size(), 2u);
    for (const auto& info : list)
      if (info.id == id) EXPECT_EQ(info.exited, protocol::TerminalSessionInfo::Exit{4});
    co_await registry->closeAll();
    (void)again;
  });
}

TEST_F(TerminalsTest, TheReaperClosesSessionsWithoutAVerifiedListenerForADay) {
  auto registry = makeRegistry();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto idle = co_await registry->create(home.string(), 80, 24);
    const auto watched = co_await registry->create(home.string(), 80, 24);
    SocketProbe probe;
    auto phone = open(probe, watched);
    co_await handshake(phone);  // the first frame verified the listener
    now += std::chrono::seconds(86'399);
    co_await registry->reapIdle();
    EXPECT_EQ((co_await registry->list()).size(), 2u);
    now += std::chrono::seconds(1);
    co_await registry->reapIdle();
    const auto list = co_await registry->list();
    EXPECT_EQ(list.size(), 1u);
    EXPECT_EQ(list.front().id, watched);
    EXPECT_EQ(registry->hasExited(idle), std::nullopt);
    co_await registry->closeAll();
    // The watched socket learns that its terminal was closed.
    while (co_await phone.next()) {
    }
    EXPECT_EQ(phone.closed(), std::make_pair(4404, std::string("closed")));
  });
}

TEST_F(TerminalsTest, APhoneRunsACommandResizesAndSeesTheExit) {
  auto registry = makeRegistry();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    arm->set(true);
    SocketProbe probe;
    auto phone = open(probe, id);
    bool armed = false;
    co_await handshake(phone, 100, 30, &armed);
    EXPECT_TRUE(armed);
    phone.send({TerminalMessage::Input{terminaltest::bytesOf(
        "stty size; echo \"tok=${MOBREL_TASK_TOKEN:-none} term=$TERM\"; echo done-$((40+2))\n")}});
    std::string seen;
    EXPECT_TRUE(co_await phone.outputUntil(seen, "done-42"));
    EXPECT_NE(seen.find("30 100"), std::string::npos) << seen;
    EXPECT_NE(seen.find("tok=none term=xterm-256color"), std::string::npos) << seen;
    EXPECT_EQ((co_await registry->list()).front().cols, 100);
    phone.send({TerminalMessage::Input{terminaltest::bytesOf("exit 6\n")}});
    std::optional<std::int32_t> exitCode;
    while (auto m = co_await phone.next())
      if (auto* e = std::get_if<TerminalMessage::Exit>(&m->value)) exitCode = e->code;
    EXPECT_EQ(exitCode, 6);
    EXPECT_EQ(phone.closed(), std::make_pair(1000, std::string("exited")));

    // A later socket gets the replay, replayEnd, lock, the stored exit and the close.
    SocketProbe late;
    auto again = open(late, id);
    const std::string replay = co_await handshake(again);
    EXPECT_NE(replay.find("done-42"), std::string::npos);
    auto m = co_await again.next();
    EXPECT_TRUE(m && std::holds_alternative<TerminalMessage::Exit>(m->value));
    EXPECT_FALSE(co_await again.next());
    EXPECT_EQ(again.closed(), std::make_pair(1000, std::string("exited")));
    co_await registry->closeAll();
  });
}

TEST_F(TerminalsTest, InputWhileDisarmedIsDroppedWithOneLockNoticeASecond) {
  auto registry = makeRegistry();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    SocketProbe probe;
    auto phone = open(probe, id);
    bool armed = true;
    co_await handshake(phone, 80, 24, &armed);
    EXPECT_FALSE(armed);
    for (int i = 0; i < 3; ++i) phone.send({TerminalMessage::Input{terminaltest::bytesOf("touch pwned\n")}});
    auto m = co_await phone.next();
    EXPECT_TRUE(m && *m == TerminalMessage{TerminalMessage::Lock{false}});
    arm->set(true);
    phone.send({TerminalMessage::Input{terminaltest::bytesOf("echo armed-now\n")}});
    std::string seen;
    EXPECT_TRUE(co_await phone.outputUntil(seen, "armed-now\r\n"));
    EXPECT_EQ(seen.find("Lock"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(home / "pwned"));
    co_await registry->closeAll();
  });
}

TEST_F(TerminalsTest, SocketsTakeAPlaceOnlyAfterTheFirstSealedFrame) {
  auto registry = makeRegistry();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    // Six sockets that never prove anything hold no place.
    std::vector<std::unique_ptr<SocketProbe>> idle;
    std::vector<PhoneEnd> idlePhones;
    for (int i = 0; i < 6; ++i) {
      idle.push_back(std::make_unique<SocketProbe>());
      idlePhones.push_back(open(*idle.back(), id));
      EXPECT_TRUE(co_await idlePhones.back().next());  // the hello only
    }
    std::vector<std::unique_ptr<SocketProbe>> probes;
    std::vector<PhoneEnd> phones;
    for (int i = 0; i < 4; ++i) {
      probes.push_back(std::make_unique<SocketProbe>());
      phones.push_back(open(*probes.back(), id));
      co_await handshake(phones.back());
    }
    SocketProbe fifth;
    auto refused = open(fifth, id);
    EXPECT_TRUE(co_await refused.next());
    refused.send({TerminalMessage::Resize{80, 24}});
    EXPECT_FALSE(co_await refused.next());
    EXPECT_EQ(refused.closed(), std::make_pair(4429, std::string("too many connections")));
    // One of the four leaves: a new socket attaches.
    phones[0].handler->closed();
    SocketProbe sixth;
    auto admitted = open(sixth, id);
    co_await handshake(admitted);
    EXPECT_FALSE(admitted.closed());
    // A garbage first frame, a text message and an unknown session.
    idlePhones[0].handler->receive(Bytes(60, 1), false);
    EXPECT_FALSE(co_await idlePhones[0].next());
    EXPECT_EQ(idlePhones[0].closed(), std::make_pair(1008, std::string("rejected")));
    idlePhones[1].handler->receive(Bytes{'h', 'i'}, true);
    EXPECT_FALSE(co_await idlePhones[1].next());
    EXPECT_EQ(idlePhones[1].closed(), std::make_pair(1003, std::string("binary only")));
    SocketProbe unknown;
    auto lost = open(unknown, TerminalCipher::makeToken());
    EXPECT_TRUE(co_await lost.next());
    EXPECT_FALSE(co_await lost.next());
    EXPECT_EQ(lost.closed(), std::make_pair(4404, std::string("no such session")));
    // Malformed tokens get no attachment at all.
    SocketProbe malformed;
    EXPECT_EQ(workspace->attach("short", TerminalCipher::makeToken(), malformed.socket), nullptr);
    // A replayed frame from the phone is rejected.
    const Bytes frame = phones[1].cipher.seal({TerminalMessage::Resize{90, 20}});
    phones[1].handler->receive(frame, false);
    phones[1].handler->receive(frame, false);
    while (co_await phones[1].next()) {
    }
    EXPECT_EQ(phones[1].closed(), std::make_pair(1008, std::string("rejected")));
    // Re-pairing closes the others at their next item.
    sealing->configure("agent-7", protocol::PairKey::generate());
    phones[2].send({TerminalMessage::Resize{80, 24}});
    while (co_await phones[2].next()) {
    }
    EXPECT_EQ(phones[2].closed(), std::make_pair(1008, std::string("rekeyed")));
    for (auto& p : idlePhones) p.handler->closed();
    co_await registry->closeAll();
  });
}

TEST_F(TerminalsTest, ASocketWhoseTerminalClosedBeforeItsFirstFrameIsToldSo) {
  auto registry = makeRegistry();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    SocketProbe probe;
    auto phone = open(probe, id);
    EXPECT_TRUE(co_await phone.next());  // the hello
    co_await registry->close(id);
    phone.send({TerminalMessage::Resize{80, 24}});
    EXPECT_FALSE(co_await phone.next());
    EXPECT_EQ(phone.closed(), std::make_pair(4404, std::string("closed")));
  });
}

TEST_F(TerminalsTest, APhoneThatDoesNotReadIsClosedAsASlowConsumer) {
  auto registry = makeRegistry();
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    arm->set(true);
    SocketProbe probe;
    auto phone = open(probe, id);
    co_await handshake(phone);
    probe.hold();  // from now on nothing the attachment sends gets through
    phone.send({TerminalMessage::Input{terminaltest::bytesOf("head -c 2000000 /dev/zero | base64; touch flood-done\n")}});
    EXPECT_TRUE(co_await eventually([&] { return std::filesystem::exists(home / "flood-done"); }));
    boost::asio::steady_timer settle(io, std::chrono::milliseconds(100));
    co_await settle.async_wait(boost::asio::use_awaitable);
    probe.release();
    while (co_await phone.next()) {
    }
    EXPECT_EQ(phone.closed(), std::make_pair(4008, std::string("slow consumer")));
    // The terminal itself goes on for its other listeners.
    EXPECT_EQ(registry->hasExited(id), false);
    co_await registry->closeAll();
  });
}

TEST_F(TerminalsTest, OutputUpToTheQueueLimitIsDeliveredAndOneByteMoreClosesTheSocket) {
  auto fake = std::make_shared<terminaltest::FakePseudoTerminal>();
  auto registry = std::make_shared<TerminalSessions>(
      io.get_executor(), [fake](const PseudoTerminalLaunch&) -> std::shared_ptr<PseudoTerminal> { return fake; },
      std::make_shared<WorkspaceBlockingExecutor>(), TerminalSessions::Configuration{.coalesce = std::chrono::milliseconds(1)},
      [this] { return now; }, [] { return std::string("/bin/sh"); }, [](const std::string&) { return TerminalShell::Environment{}; });
  workspace = std::make_shared<TerminalWorkspace>(io.get_executor(), registry, sealing, arm, 100);
  const auto outputs = [](PhoneEnd& phone, std::size_t count) -> kit::Awaitable<std::vector<std::size_t>> {
    std::vector<std::size_t> sizes;
    while (sizes.size() < count) {
      auto m = co_await phone.next();
      if (!m) break;
      if (auto* o = std::get_if<TerminalMessage::Output>(&m->value)) sizes.push_back(o->data.size());
    }
    co_return sizes;
  };
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    const auto id = co_await registry->create(home.string(), 80, 24);
    auto session = co_await registry->session(id);
    SocketProbe probe;
    auto phone = open(probe, id);
    co_await handshake(phone);
    probe.hold();
    // The first piece is taken out (and its send waits); the next one fills the queue exactly.
    fake->emit(std::string(60, 'a'));
    co_await untilDrained(*session);
    fake->emit(std::string(100, 'b'));
    co_await untilDrained(*session);
    probe.release();
    EXPECT_EQ(co_await outputs(phone, 2), (std::vector<std::size_t>{60, 100}));
    EXPECT_FALSE(phone.closed());
    // Again, with one byte more behind the waiting send: the socket goes at the next item.
    probe.hold();
    fake->emit(std::string(60, 'c'));
    co_await untilDrained(*session);
    fake->emit(std::string(101, 'd'));
    co_await untilDrained(*session);
    probe.release();
    while (co_await phone.next()) {
    }
    EXPECT_EQ(phone.closed(), std::make_pair(4008, std::string("slow consumer")));
    fake->endOutput();
    fake->exitWith(0);
    co_await registry->closeAll();
  });
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
