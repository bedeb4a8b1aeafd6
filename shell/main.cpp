// mobrel-agent: the headless stand-in for the desktop application shell. It builds the
// agent host's dependencies for this platform, takes the single-instance lock, starts the
// host and shows what the desktop shell would show as status lines on standard error; it
// pairs, unpairs and changes the relay address; it shuts the host down cleanly on SIGINT,
// SIGTERM or SIGHUP. The log shares standard error with the status lines, so it keeps to
// warnings and errors unless MOBREL_LOG_LEVEL or --verbose asks for more.
//
// The pairing link carries the group key or the offer: it is written only to the
// controlling terminal (/dev/tty), never to standard output, standard error or a log, so a
// redirected or logged run cannot capture it.
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/host/desktop_resume.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelAgentCore/remote-control/remote_control_server.hpp"
#include "MobrelAgentCore/relay/agent_settings.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/single_instance_lock.hpp"
#include "MobrelAgentCore/terminals/pseudo_terminal.hpp"
#include "MobrelConnectorKit/agents/agent_binary.hpp"
#include "MobrelConnectorKit/runtime/main_actor.hpp"
#include "MobrelConnectorKit/transports/child_group_record.hpp"
#include "MobrelConnectorKit/transports/run_mark.hpp"
#include "MobrelProtocol/relay_environment.hpp"
#include "platform/atomic_file.hpp"
#include "platform/log.hpp"
#include "platform/log_level.hpp"
#include "platform/paths.hpp"
#include "platform/user_defaults.hpp"
#include "shell/process_keeper.hpp"
#include "shell/terminal_qr.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

using mobrel::core::AgentHost;
using mobrel::core::AgentInstanceLock;
using mobrel::core::AgentSettings;
using mobrel::core::RelayAPI;
using mobrel::core::RelayCredentials;
using mobrel::core::RemoteControlServer;
using mobrel::core::UncachedURLSession;
namespace kit = mobrel::kit;
namespace protocol = mobrel::protocol;
using Property = AgentHost::Property;

// The loopback port whose binding is the single-instance lock; MOBREL_INSTANCE_PORT moves it
// (tests run their own copies side by side).
constexpr std::uint16_t kDefaultInstancePort = 47291;
// In the state folder and in the config folder: their flocks are held for the whole run.
constexpr const char* kFolderLockName = "instance.lock";

constexpr const char* kUsage =
    "usage: mobrel-agent [-v | --verbose] [command]\n"
    "\n"
    "Runs the computer side of mobrel: the agent host that links this computer's coding\n"
    "agents to your phones through the relay. Status lines go to standard error.\n"
    "\n"
    "commands:\n"
    "  (none)            start the agent and run until SIGINT, SIGTERM or SIGHUP\n"
    "                    (Ctrl-C, or the terminal closing; under nohup SIGHUP stays\n"
    "                    ignored, and the agent outlives its terminal; started with\n"
    "                    SIGINT ignored, as a script's `&` job is, it keeps ignoring it)\n"
    "  pair              pair a phone: show the pairing link and its QR code on this\n"
    "                    terminal, wait until the phone has claimed it, show the group\n"
    "                    key's fingerprint, and exit; with a pairing already in place it\n"
    "                    invites a further phone into the same group\n"
    "  unpair            take this computer out of its group at the relay and forget it\n"
    "  relay-url         show the relay address, and whether this computer's pairing uses\n"
    "                    it (and whether a phone has claimed that pairing yet)\n"
    "  relay-url <url>   set the relay address the next pairing uses (http or https; plain\n"
    "                    http only for a relay on this computer); a different address\n"
    "                    while paired leaves the group at the previous relay first, as\n"
    "                    unpair does (status 1 when that relay could not be told)\n"
    "  claude-hooks install|remove|status\n"
    "                    install or remove the Claude Code hooks (a script in the state\n"
    "                    folder and entries in ~/.claude/settings.json) through which the\n"
    "                    agent follows the Claude Code sessions started on this computer,\n"
    "                    or show whether they are installed (run it while no agent runs)\n"
    "  resume <taskId>   print the shell command that continues the task's agent session\n"
    "                    in a terminal on this computer (nothing for a task that cannot be\n"
    "                    resumed by hand, or whose agent is not installed)\n"
    "  -h, --help        show this text\n"
    "\n"
    "options:\n"
    "  -v, --verbose     log at the informational level as well (the log goes to standard\n"
    "                    error; by default only its warnings and errors)\n"
    "\n"
    "environment:\n"
    "  MOBREL_LOG_LEVEL  the log's level: trace, debug, info, warn, error, critical or off\n"
    "                    (default warn)\n"
    "  MOBREL_INSTANCE_PORT\n"
    "                    the loopback port of the single-instance lock (default 47291)\n"
    "  MOBREL_STOP_GRACE_MS\n"
    "                    how long what the agent leaves behind may take to end on SIGTERM\n"
    "                    before it is killed, in milliseconds (default 2000, at most\n"
    "                    600000: a longer one is taken as 600000; a second SIGINT or\n"
    "                    SIGTERM ends the wait at once)\n"
    "  MOBREL_CODEX_BINARY, MOBREL_CLAUDE_BINARY\n"
    "                    the codex or claude program to use, wherever it is installed\n"
    "  MOBREL_RELAY_URL  read by scripts/run, not by mobrel-agent: scripts/run sets it as\n"
    "                    the relay address (relay-url) before it starts the agent\n"
    "\n"
    "Only one copy runs at a time, commands included: while the agent runs, every command\n"
    "is refused (they change the pairing and state the running agent holds); stop it first.\n"
    "Coding agents are looked for in ~/.local/bin, Linuxbrew, /usr/local/bin, ~/.npm-global/bin,\n"
    "~/.bun/bin, ~/.volta/bin, ~/.local/share/pnpm, /usr/bin, npm's prefix from ~/.npmrc and\n"
    "nvm's node versions, never on PATH. Credentials are kept in\n"
    "$XDG_CONFIG_HOME/mobrel/keychain.json, settings in $XDG_CONFIG_HOME/mobrel/defaults.json,\n"
    "state in $XDG_DATA_HOME/Mobrel.\n";

enum class Command { run, pair, unpair, showRelayURL, setRelayURL, claudeHooks, resume };

kit::Awaitable<protocol::ArtifactUploadResponse> uploadScreenshot(kit::Executor executor, RelayCredentials credentials,
                                                                  std::string artifactId, protocol::Bytes png) {
  RelayAPI api(credentials.relayURL, std::make_shared<UncachedURLSession>(executor));
  co_return co_await api.uploadArtifact(std::move(artifactId), std::move(png), credentials);
}

// A line of this program's on standard error, after its name; a text that begins with the name
// already (the single-instance lock's refusal names the running mobrel-agent) is not named twice.
void say(const std::string& line) {
  constexpr std::string_view kName = "mobrel-agent";
  const bool named = line.starts_with(kName) && line.size() > kName.size() &&
                     (line[kName.size()] == ' ' || line[kName.size()] == ':');
  std::fprintf(stderr, named ? "%s\n" : "mobrel-agent: %s\n", line.c_str());
}

// Said after the relay's "waiting for the phone" line while the agent runs: the link that the
// pairing showed is not shown again (it holds a key, and the code is the relay's), and nothing
// comes of waiting without it.
constexpr std::string_view kUnclaimedHint =
    " (no phone has claimed this computer's pairing link; stop the agent and run `mobrel-agent pair` for a new "
    "one)";

// Where the agent looked for codex, and how to put it there: said with the Codex line when
// none was found, since the Codex home the line names is where Codex keeps its data, not where
// its program would be.
std::string codexInstallHint() {
  std::string folders;
  for (const auto& folder : kit::AgentBinary::standardSearchDirectories()) folders += folder + ", ";
  return " (no codex program in " + folders +
         "npm's prefix from ~/.npmrc or nvm's node versions, and MOBREL_CODEX_BINARY names none: install it into one "
         "of them, e.g. `npm install -g @openai/codex` with such a prefix, then start the agent again)";
}

// Status lines of the agent's run: each topic is printed when its text changes.
class StatusPrinter {
 public:
  // `storedFingerprint`: the group key's fingerprint of the pairing the run starts with. `pair`
  // showed it when the phone claimed; only one that comes while the agent runs (a phone that
  // claims a pairing link now) is shown here.
  StatusPrinter(const AgentHost& host, const std::optional<std::string>& storedFingerprint) : host_(host) {
    if (storedFingerprint) shown_["fingerprint"] = fingerprintLine(*storedFingerprint);
  }

  // Every line's first state, once, whether or not it changed since the start (an unpaired
  // computer's relay line among them). Nothing is shown before: a start that fails says so in
  // its one line, not among the states of a host that never ran.
  void showAll() {
    started_ = true;
    for (const auto property : {Property::connectionState, Property::codexStatus, Property::connectorInfos,
                                Property::pendingTasks, Property::lastError}) {
      update(property);
    }
  }

  // Once the agent stops, its lines are done: a link that the stop (or the same Ctrl-C reaching
  // the relay) takes down is not coming back, whatever its last state says.
  void stop() { stopped_ = true; }

  void update(Property property) {
    if (stopped_ || !started_) return;
    switch (property) {
      case Property::connectionState:
      case Property::credentials: {
        std::string line = "relay: " + host_.relayStatusText();
        if (host_.connectionState().kind() == mobrel::core::RelayConnectionState::Kind::awaitingClaim) {
          line += kUnclaimedHint;
        }
        show("relay", line);
        if (const auto fingerprint = host_.groupKeyFingerprint()) show("fingerprint", fingerprintLine(*fingerprint));
        showCodex();
        break;
      }
      case Property::codexStatus:
        show("codex-history", "Codex history: " + host_.codexStatus());
        break;
      case Property::codexTasksCounted:
        update(Property::connectorInfos);
        break;
      case Property::lastError:
        if (host_.lastError()) show("error", *host_.lastError());
        break;
      case Property::connectorInfos:
        for (const auto& info : host_.connectorInfos()) {
          // Codex's task count means something only once its history has been read.
          const bool counted = info.kind != protocol::ConnectorKind::codex || info.connectorId || host_.codexTasksCounted();
          std::string line = info.displayName + ": " + AgentHost::connectorStatusText(info, counted);
          if (info.kind == protocol::ConnectorKind::codex && host_.codexBinaryMissing()) line += codexInstallHint();
          show("connector:" + info.connectorId.value_or(std::string(protocol::toRawValue(info.kind))), line);
        }
        break;
      case Property::codexServerStatus:
        showCodex();
        break;
      case Property::codexBinaryMissing:
        showCodex();
        update(Property::connectorInfos);
        break;
      case Property::pendingTasks: {
        std::string line = "waiting for approval: " + std::to_string(host_.approvalTaskCount());
        for (const auto& task : host_.pendingTasks()) {
          if (task.status == protocol::TaskStatus::waitingApproval) line += "\n  - " + task.title;
        }
        show("approvals", line);
        break;
      }
      case Property::approvalTaskCount:
        update(Property::pendingTasks);
        break;
      default:
        break;
    }
  }

 private:
  void showCodex() {
    const auto text = host_.codexStatusText();
    // A missing codex is the Codex connector's line, with where it was looked for.
    if (!text || *text == AgentHost::codexBinaryMissingText) return;
    show("codex", "Codex " + *text);
  }
  static std::string fingerprintLine(const std::string& fingerprint) {
    return "group key fingerprint " + AgentHost::readableFingerprint(fingerprint);
  }
  void show(const std::string& topic, const std::string& line) {
    auto& last = shown_[topic];
    if (last == line) return;
    last = line;
    say(line);
  }

  const AgentHost& host_;
  bool started_ = false;
  bool stopped_ = false;
  std::map<std::string, std::string> shown_;
};

// The controlling terminal, or -1.
int openTerminal() { return ::open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC); }

// How this run is stopped, said where it waits. Ctrl-C reaches only the foreground group of the
// controlling terminal, and stops only a run whose interrupt was not ignored at its start: a
// background job (`nohup mobrel-agent &`, `nohup scripts/run &`), a script's `&` job or a run
// with no terminal at all is told the signal that does stop it, sent to its keeper.
std::string howToStop(pid_t keeper) {
  const auto& stops = mobrel::shell::stopSignals();
  bool keys = std::find(stops.begin(), stops.end(), SIGINT) != stops.end();
  if (keys) {
    const int terminal = ::open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    keys = terminal >= 0 && ::tcgetpgrp(terminal) == ::getpgrp();
    if (terminal >= 0) ::close(terminal);
  }
  return keys ? "Ctrl-C stops" : "SIGTERM stops (kill " + std::to_string(keeper) + ")";
}

void writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

kit::Awaitable<void> pause(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
  timer.expires_after(duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

template <class Body>
kit::Awaitable<void> onMain(Body body) {
  co_await kit::MainActor::run(std::move(body));
}

struct Run {
  std::shared_ptr<AgentHost> host;
  std::shared_ptr<StatusPrinter> printer;
  pid_t keeper = 0;  // where a stop is sent (this process's own when it runs alone)
  bool stopRequested = false;
  // The host could not start: its one line said why, and nothing ran to be stopped.
  bool startFailed = false;
  int status = 0;
};

// A failed pairing in one line: the host's reason (which names a relay that does not answer by
// its address) and what to run. A relay over plain http is one on this computer, the test relay
// most of all, which runs only while scripts/run does.
std::string pairingFailure(const AgentHost& host) {
  const auto& reason = host.lastError();
  std::string line = "pairing failed" + (reason ? ": " + *reason : std::string());
  if (reason && reason->find(RelayAPI::unansweredText) != std::string::npos) {
    const auto relay = host.currentRelayURL();
    const bool onThisComputer = relay && relay->scheme() == "http" && RelayAPI::allowsAddress(relay->buffer(), false);
    return line + "; start that relay" +
           (onThisComputer ? " (the test relay: `scripts/run` starts it and pairs through it)" : "") +
           ", or set another address with `mobrel-agent relay-url <url>`, then run `mobrel-agent pair` again";
  }
  return line + "; run `mobrel-agent pair` again (`mobrel-agent relay-url <url>` sets another relay address)";
}

// Why the start failed, in one line: a system that refuses a thread or a process (EAGAIN) is
// most often a user at its limit of processes, which is named.
std::string startFailure(const std::exception& error) {
  std::string line = error.what();
  const auto* system = dynamic_cast<const std::system_error*>(&error);
  rlimit limit{};
  if (system && system->code() == std::errc::resource_unavailable_try_again && ::getrlimit(RLIMIT_NPROC, &limit) == 0 &&
      limit.rlim_cur != RLIM_INFINITY) {
    line += " (this user may run at most " + std::to_string(limit.rlim_cur) +
            " processes and threads in all, `ulimit -u`: end some, or raise the limit)";
  }
  return line;
}

// A leave that the relay never heard of: the computer is forgotten here all the same, while
// the relay still counts it in its group and its phones still list it.
std::string untoldRelay(std::string_view relay, const std::string& failure) {
  return std::string(relay) + " could not be told (" + failure +
         "): it still counts this computer in its group, and the phone still lists it. Remove this computer on the "
         "phone";
}

kit::Awaitable<void> pair(Run& run) {
  auto& host = *run.host;
  const int terminal = openTerminal();
  if (terminal < 0) {
    say("pairing needs a terminal to show the pairing link on (it holds a key and is never written elsewhere)");
    run.status = 1;
    co_return;
  }
  co_await host.startPairing();
  std::optional<AgentHost::PairingOffer> offer;
  std::string link;
  auto read = [&]() -> kit::Awaitable<void> {
    offer = host.pairing();
    if (offer) link = host.pairingLink(*offer);
    co_return;
  };
  std::string failure;
  auto readFailure = [&]() -> kit::Awaitable<void> {
    failure = pairingFailure(host);
    co_return;
  };
  co_await onMain(read);
  if (!offer) {
    co_await onMain(readFailure);
    say(failure);
    ::close(terminal);
    run.status = 1;
    co_return;
  }
  const bool joining = offer->kind == AgentHost::PairingOffer::Kind::joinExisting;
  std::string screen = "\nScan this code with the Mobrel app, or open the link on the phone:\n\n";
  if (auto qr = mobrel::shell::terminalQRCode(link)) screen += *qr;
  screen += "\n" + link + "\n\n";
  screen += joining ? "This invites a further phone into this computer's group.\n"
                    : "This puts this computer into a new group.\n";
  screen += "The code expires at " + offer->expiresAt + ". Waiting for the phone (" + howToStop(run.keeper) + ")...\n\n";
  writeAll(terminal, screen);
  link.assign(link.size(), '\0');
  ::close(terminal);

  // Claimed: the relay took the phone's claim and the offer is spent (the host ends it).
  for (int tick = 0; !run.stopRequested; ++tick) {
    bool done = false;
    bool lost = false;
    std::optional<std::string> notSaved;
    auto check = [&]() -> kit::Awaitable<void> {
      done = !host.pairing() && host.pairingStage() == AgentHost::PairingStage::claimed &&
             host.groupKeyFingerprint().has_value();
      lost = !host.isPaired() || (!host.pairing() && !done);
      notSaved = host.lostPairing();
      co_return;
    };
    co_await onMain(check);
    if (done) {
      say("paired; group key fingerprint " + AgentHost::readableFingerprint(*host.groupKeyFingerprint()) +
          " (the phone shows the same)");
      co_return;
    }
    if (notSaved) {
      // Claimed, but the key is in memory only: the pairing was withdrawn rather than left to
      // a phone that would hold what the next start has lost.
      const auto withdrawal = co_await host.unpairWithdrawal();
      const bool told = !withdrawal || withdrawal->withdrawn;
      say("not paired: the phone claimed the link, but the group key could not be saved (" + *notSaved + "); " +
          (told ? std::string("the pairing was withdrawn at the relay, so the phone does not keep it")
                : untoldRelay("the relay", withdrawal->failure)) +
          "; make room and run `mobrel-agent pair` again");
      run.status = 1;
      co_return;
    }
    if (lost) {
      say("pairing ended without a claim" + (host.lastError() ? ": " + *host.lastError() : std::string()));
      run.status = 1;
      co_return;
    }
    // A phone joining through an invitation shows only in the relay's list of phones.
    if (joining && tick % 6 == 5) co_await host.refreshDevices();
    co_await pause(std::chrono::milliseconds(500));
  }
  // An invitation stopped leaves the group as it was: the phones paired before still are.
  say(joining ? "pairing stopped: no further phone joined; the phones paired before stay paired (`mobrel-agent pair` "
                "invites one again)"
              : "pairing stopped: no phone was paired (`mobrel-agent pair` shows a new link)");
  run.status = 1;
}

kit::Awaitable<void> unpair(Run& run) {
  bool paired = false;
  std::optional<std::string> notRemoved;
  auto body = [&]() -> kit::Awaitable<void> {
    paired = run.host->isPaired();
    try {
      run.host->unpair();
    } catch (const mobrel::core::StateNotSavedError& error) {
      notRemoved = error.what();
    }
    co_return;
  };
  co_await onMain(body);
  if (notRemoved) {
    say("not unpaired: " + *notRemoved + "; this computer stays paired, and the relay was not told");
    run.status = 1;
    co_return;
  }
  if (!paired) {
    say("not paired");
    co_return;
  }
  const auto withdrawal = co_await run.host->unpairWithdrawal();
  if (!withdrawal || withdrawal->withdrawn) {
    say("unpaired; this computer left its group");
    co_return;
  }
  // Forgotten here, but the relay never heard of it: the phone still lists this computer.
  say("forgotten on this computer, but " + untoldRelay("the relay", withdrawal->failure) + "; `mobrel-agent pair` starts a new group");
  run.status = 1;
}

kit::Awaitable<void> relayURL(Run& run, std::optional<std::string> value) {
  auto& host = *run.host;
  if (!value) {
    std::string text;
    auto read = [&]() -> kit::Awaitable<void> {
      const auto current = host.currentRelayURL();
      text = current ? std::string(current->buffer()) : "(none)";
      if (!host.isPaired()) {
        text += " (used by the next pairing)";
      } else if (!host.groupKeyFingerprint()) {
        // Registered, but no phone brought the group key: scripts/run pairs again on this.
        text += " (in use by this computer's pairing, which no phone has claimed yet)";
      } else {
        text += " (in use by this computer's pairing)";
      }
      co_return;
    };
    co_await onMain(read);
    std::printf("%s\n", text.c_str());
    co_return;
  }
  const auto parsed = protocol::RelayEnvironment::parse(*value);
  if (!parsed) {
    say("not a relay address (http or https with a host): " + *value);
    run.status = 2;
    co_return;
  }
  const boost::urls::url url = parsed->baseURL();
  bool unpaired = false;
  bool wasPaired = false;
  std::string before;
  std::optional<std::string> notSaved;
  auto body = [&]() -> kit::Awaitable<void> {
    wasPaired = host.isPaired();
    const auto current = host.currentRelayURL();
    before = current ? std::string(current->buffer()) : "(none)";
    try {
      host.setRelayURL(url);
    } catch (const mobrel::core::StateNotSavedError& error) {
      notSaved = error.what();
    }
    unpaired = wasPaired && !host.isPaired();
    co_return;
  };
  co_await onMain(body);
  if (notSaved) {
    say("relay address not changed: " + *notSaved + "; it stays " + before +
        (wasPaired ? ", and this computer stays paired there" : ""));
    run.status = 1;
    co_return;
  }
  const std::string set = "relay address set to " + std::string(url.buffer());
  if (!unpaired) {
    say(set);
    co_return;
  }
  // A change of address leaves the group at the previous relay, as `unpair` does, and tells as
  // truly whether that relay heard of it.
  const auto withdrawal = co_await host.unpairWithdrawal();
  if (!withdrawal || withdrawal->withdrawn) {
    say(set + "; this computer left its group at the previous relay");
    co_return;
  }
  say(set + "; this computer was forgotten here, but " + untoldRelay("the previous relay", withdrawal->failure) +
      "; `mobrel-agent pair` pairs through the new address");
  run.status = 1;
}

// What the desktop application's Claude Code switch does: install or remove the hooks through
// the host (which refreshes the connector probes), or tell whether they are in place.
kit::Awaitable<void> claudeHooks(Run& run, const std::string& action) {
  auto& host = *run.host;
  bool installed = false;
  bool succeeded = true;
  std::optional<std::string> error;
  auto body = [&]() -> kit::Awaitable<void> {
    if (action != "status") {
      succeeded = host.setClaudeHooksInstalled(action == "install");
      error = host.lastError();
    }
    installed = host.claudeHooksInstalled();
    co_return;
  };
  co_await onMain(body);
  if (!succeeded) {
    say(error.value_or("changing the Claude Code hooks failed"));
    run.status = 1;
    co_return;
  }
  std::printf("Claude Code hooks: %s\n", installed ? "installed" : "not installed");
  if (action == "install" && !installed) run.status = 1;
}

// What the desktop application offers for a task: the line that resumes its session by hand.
// The sessions started at the computer reach the task store at the observers' first reads, so
// the task is looked for a few seconds.
kit::Awaitable<void> resume(Run& run, const std::string& taskId) {
  constexpr auto kLookFor = std::chrono::seconds(5);
  constexpr auto kStep = std::chrono::milliseconds(200);
  std::optional<protocol::TaskRecord> task;
  for (auto waited = std::chrono::milliseconds(0); !task && waited <= kLookFor; waited += kStep) {
    task = run.host->store()->task(taskId);
    if (!task) co_await pause(kStep);
  }
  if (!task) {
    say("no task " + taskId);
    run.status = 1;
    co_return;
  }
  const auto command = mobrel::core::DesktopResume::command(*task);
  if (!command) {
    say("this task cannot be resumed in a terminal here");
    run.status = 1;
    co_return;
  }
  std::printf("%s\n", command->shellCommand().c_str());
}

kit::Awaitable<void> session(Run& run, Command command, std::optional<std::string> argument,
                             boost::asio::io_context& io) {
  try {
    std::optional<std::string> cannotStart;
    try {
      co_await run.host->start();
    } catch (const std::exception& error) {
      cannotStart = startFailure(error);
    }
    bool ready = false;
    auto read = [&]() -> kit::Awaitable<void> {
      ready = run.host->isReady();
      if (!cannotStart && !ready) cannotStart = run.host->lastError().value_or("");
      co_return;
    };
    co_await onMain(read);
    if (cannotStart) {
      run.printer->stop();
      say("cannot start" + (cannotStart->empty() ? std::string() : ": " + *cannotStart));
      run.startFailed = true;
      run.status = 1;
    } else {
      // A state file found damaged at this start was set aside: said once, whatever the command.
      std::optional<std::string> credentialNotice;
      auto readNotice = [&]() -> kit::Awaitable<void> {
        credentialNotice = run.host->credentialNotice();
        co_return;
      };
      co_await onMain(readNotice);
      if (credentialNotice) {
        say(*credentialNotice +
            "; this computer is not paired any more: `mobrel-agent pair` pairs it anew (a phone that still lists it "
            "can remove it)");
      }
      if (const auto settingsNotice = mobrel::platform::standardUserDefaults()->notice()) say(*settingsNotice);
      switch (command) {
        case Command::run: {
          auto showAll = [&]() -> kit::Awaitable<void> {
            run.printer->showAll();
            co_return;
          };
          co_await onMain(showAll);
          say("running; " + howToStop(run.keeper));
          while (!run.stopRequested) co_await pause(std::chrono::milliseconds(200));
          break;
        }
        case Command::pair:
          co_await pair(run);
          break;
        case Command::unpair:
          co_await unpair(run);
          break;
        case Command::showRelayURL:
        case Command::setRelayURL:
          co_await relayURL(run, argument);
          break;
        case Command::claudeHooks:
          co_await claudeHooks(run, *argument);
          break;
        case Command::resume:
          co_await resume(run, *argument);
          break;
      }
    }
  } catch (const std::exception& error) {
    say(std::string("failed: ") + error.what());
    run.status = 1;
  }
  // A stop asked by a signal said so when the signal came.
  if (command == Command::run && !run.stopRequested && !run.startFailed) say("shutting down");
  co_await run.host->shutdown();
  io.stop();
}

// `unpair` and `relay-url` (which scripts/run calls at every start) need only what they tell
// the relay: they start no child process.
bool startsNothing(Command command) {
  return command == Command::unpair || command == Command::showRelayURL || command == Command::setRelayURL;
}

// One of the agent's folders as a start finds it: one that belongs to another user (a run with
// sudo that kept HOME makes root's folders in the user's home) is refused, with what to do; one
// that others could write (made under umask 000, say) is narrowed to 0700 and named in a line.
void checkOwnFolder(const std::filesystem::path& folder) {
  struct stat info {};
  if (::stat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) && info.st_uid != ::geteuid()) {
    const auto name = [](uid_t uid) {
      const passwd* entry = ::getpwuid(uid);
      return entry ? std::string(entry->pw_name) : "user " + std::to_string(uid);
    };
    const std::string you = name(::geteuid());
    throw std::runtime_error("the folder " + folder.string() + " belongs to " + name(info.st_uid) + ", not to " + you +
                             " (a run with sudo that kept your HOME leaves it so): give it back with `sudo chown -R " +
                             you + " '" + folder.string() + "'`, or remove it, and start again");
  }
  if (const auto mended = mobrel::platform::mendOwnFolder(folder)) say(*mended);
}

// `folder`, checked, made if missing and narrowed to its user.
std::filesystem::path privateFolder(const std::filesystem::path& folder) {
  checkOwnFolder(folder);
  mobrel::platform::ensurePrivateDirectory(folder);
  return folder;
}

std::uint16_t instancePort() {
  if (const char* text = std::getenv("MOBREL_INSTANCE_PORT")) {
    char* end = nullptr;
    const long port = std::strtol(text, &end, 10);
    if (end && *end == '\0' && port > 0 && port < 65536) return static_cast<std::uint16_t>(port);
  }
  return kDefaultInstancePort;
}

// What the command line asks for, or what is wrong with it (named on the first line before
// the usage text, so that a typo is not met with 47 lines and no word of which one).
struct CommandLine {
  Command command = Command::run;
  std::optional<std::string> argument;
  bool help = false;
  bool verbose = false;
  std::optional<std::string> error;
};

CommandLine parseCommandLine(const std::vector<std::string>& arguments) {
  CommandLine line;
  std::vector<std::string> args;
  for (const auto& arg : arguments) {
    if (arg == "-v" || arg == "--verbose") {
      line.verbose = true;
    } else if (arg == "-h" || arg == "--help") {
      line.help = true;
    } else if (arg.size() > 1 && arg.front() == '-') {
      line.error = "unknown option: " + arg;
      return line;
    } else {
      args.push_back(arg);
    }
  }
  if (line.help || args.empty()) return line;
  const auto& first = args[0];
  const std::size_t extra = args.size() - 1;
  auto noArgument = [&](Command command) {
    if (extra > 0) {
      line.error = first + " takes no argument: " + args[1];
    } else {
      line.command = command;
    }
  };
  if (first == "help") {
    line.help = true;
  } else if (first == "pair") {
    noArgument(Command::pair);
  } else if (first == "unpair") {
    noArgument(Command::unpair);
  } else if (first == "relay-url") {
    if (extra > 1) {
      line.error = "relay-url takes one address at most: " + args[2];
    } else if (extra == 1) {
      line.command = Command::setRelayURL;
      line.argument = args[1];
    } else {
      line.command = Command::showRelayURL;
    }
  } else if (first == "claude-hooks") {
    if (extra == 0) {
      line.error = "claude-hooks needs install, remove or status";
    } else if (args[1] != "install" && args[1] != "remove" && args[1] != "status") {
      line.error = "claude-hooks needs install, remove or status, not " + args[1];
    } else if (extra > 1) {
      line.error = "claude-hooks " + args[1] + " takes no argument: " + args[2];
    } else {
      line.command = Command::claudeHooks;
      line.argument = args[1];
    }
  } else if (first == "resume") {
    if (extra == 0) {
      line.error = "resume needs a task id (resume <taskId>)";
    } else if (extra > 1) {
      line.error = "resume takes one task id: " + args[2];
    } else {
      line.command = Command::resume;
      line.argument = args[1];
    }
  } else {
    line.error = "unknown command: " + first;
  }
  return line;
}

// A descriptor 0, 1 or 2 that the command was started without would be taken by the first
// file this process opens (a lock file, a state file), and every status and log line would be
// written into it: each is opened on /dev/null first. False (nothing can be said then) when
// /dev/null cannot be opened.
bool standardDescriptorsOpen() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // The lowest free number: this one, the ones below being open by now.
    const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
    if (opened != fd) return false;
  }
  return true;
}

// `status`, unless what went to standard output could not all be written (a full disk, a pipe
// whose reader is gone): as for any command whose output is its answer, that is a failure.
int withItsOutputWritten(int status) {
  errno = 0;
  const bool flushed = std::fflush(stdout) == 0;
  const int error = flushed ? 0 : errno;
  if (flushed && !std::ferror(stdout)) return status;
  say(std::string("cannot write to standard output: ") + (error != 0 ? std::strerror(error) : "write error"));
  return status == 0 ? 1 : status;
}

}  // namespace

int main(int argc, char** argv) {
  if (!standardDescriptorsOpen()) return 1;
  const auto line = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  if (line.error) {
    say(*line.error);
    std::fputs(kUsage, stderr);
    return 2;
  }
  if (line.help) {
    std::fputs(kUsage, stdout);
    return withItsOutputWritten(0);
  }
  // Log lines would crowd out the status lines (and the pairing code) on the terminal.
  const char* level = std::getenv("MOBREL_LOG_LEVEL");
  if (level && !mobrel::platform::logLevelNamed(level)) say(std::string("MOBREL_LOG_LEVEL names no level: ") + level);
  mobrel::platform::setLogLevel(mobrel::platform::commandLineLogLevel(
      level ? std::optional<std::string_view>(level) : std::nullopt, line.verbose));
  const Command command = line.command;
  const std::optional<std::string> argument = line.argument;

  std::signal(SIGPIPE, SIG_IGN);
  // The port is one per computer, the folders follow HOME and XDG: a copy started with another
  // port must still share neither this copy's state nor its credentials, so both folders are
  // locked too.
  // A run whose folders are not its user's own could neither lock them nor record itself there
  // (and a folder of another user's is not ours to write to): it does not start.
  std::optional<std::filesystem::path> stateFolder;
  std::optional<std::filesystem::path> configFolder;
  try {
    stateFolder = privateFolder(mobrel::platform::stateDirectoryPath());
    configFolder = privateFolder(mobrel::platform::configDirectoryPath());
    // The home folder's own: the ACP socket's and the agents' manifests (made when first used).
    const auto dotMobrel = mobrel::platform::homeDirectory() / ".mobrel";
    for (const auto& folder : {dotMobrel, dotMobrel / "run", dotMobrel / "agents"}) checkOwnFolder(folder);
  } catch (const std::exception& error) {
    say(std::string("cannot start: ") + error.what());
    return 1;
  }
  std::vector<std::filesystem::path> lockFiles;
  for (const auto* folder : {&stateFolder, &configFolder}) {
    if (*folder) lockFiles.push_back(**folder / kFolderLockName);
  }
  // Held until the very end of this process, past main: what is left below it is ended after
  // main, by its keeper or (with the keeper gone) at this process's exit, which runs before this
  // static goes (it was made first), and no other run may start and take the children of this
  // one for a killed run's before that.
  static std::unique_ptr<AgentInstanceLock> lock;
  try {
    lock = std::make_unique<AgentInstanceLock>(instancePort(), lockFiles);
  } catch (const AgentInstanceLock::Failure& failure) {
    if (failure.kind() == AgentInstanceLock::Failure::Kind::system) {
      mobrel::platform::log("process")->warn("cannot take the single-instance lock: {}", std::strerror(failure.errorNumber()));
    }
    say(failure.errorDescription());
    return 1;
  }
  pid_t keeper = 0;
  try {
    keeper = mobrel::shell::runUnderKeeper();
  } catch (const std::exception& error) {
    say("cannot start: " + startFailure(error));
    return 1;
  }
  // A run killed in the middle of replacing a file leaves the file's temporary twin: under
  // the lock no other run writes here, so what an ended writer left goes now.
  for (const auto* folder : {&stateFolder, &configFolder}) {
    if (*folder) (void)mobrel::platform::removeLeftTemporaries(**folder);
  }
  // Under the lock, so that no other run's children are taken for a killed run's: whatever a
  // killed run left of its children ends now, and this run's are recorded in their place. The
  // run record alone decides whether the run before is over and this folder's (a copied folder
  // names another): only then is anything either record names ended.
  if (stateFolder) {
    // What a run killed with its keeper left (a daemon, a terminal's job): found by the mark of
    // that run in its environment. Still a single thread here: it sets ours. A run that cannot
    // be recorded could not be cleaned up after a kill, so it does not start; a command that
    // starts no process leaves nothing to clean up, and goes on (on a full disk, say) with a
    // warning.
    kit::RunMark::TakeOver previous;
    try {
      previous = kit::RunMark::takeOver(*stateFolder / "run", keeper, mobrel::shell::stopGrace());
    } catch (const std::exception& error) {
      if (!startsNothing(command)) {
        say(std::string("cannot start: ") + error.what());
        return 1;
      }
      say(std::string("warning: ") + error.what() + " (this command starts no process, so it goes on)");
    }
    try {
      kit::ChildGroupRecord::takeOver(*stateFolder / "child-groups", previous.previousRunOver);
    } catch (const std::exception& error) {
      mobrel::platform::log("process")->warn("cannot record this run's child processes: {}", error.what());
    }
  }

  boost::asio::io_context io;
  kit::MainActor::install(io.get_executor());
  const kit::Executor executor = io.get_executor();

  Run run;
  run.keeper = keeper;
  std::optional<std::string> storedFingerprint;
  try {
    auto dependencies = AgentHost::Dependencies::standard(
        executor, [executor](RelayCredentials credentials, std::string artifactId, protocol::Bytes png) {
          return uploadScreenshot(executor, std::move(credentials), std::move(artifactId), std::move(png));
        });
    // Phone terminals run through the `mobrel` helper beside this executable (its trampoline).
    if (auto factory = mobrel::core::PseudoTerminals::posixFactory(AgentHost::Dependencies::bundledToolsCLIPath()))
      dependencies.terminalFactory = std::move(*factory);
    auto store = AgentHost::Dependencies::defaultCredentialStore();
    if (command == Command::run) {
      const auto stored = store->load();
      if (const auto* credentials = stored.credentials()) {
        if (const auto key = credentials->groupKey()) storedFingerprint = key->fingerprint();
      }
    }
    // `resume` needs the session observers (they bring the sessions started here to the task
    // store) and `claude-hooks` the connector probes; `pair` only the relay link, and `unpair`
    // and `relay-url` (which scripts/run calls at every start) what they tell the relay.
    auto starts = AgentHost::Runtime::Starts::everything;
    if (command == Command::pair) starts = AgentHost::Runtime::Starts::relayLink;
    if (startsNothing(command)) starts = AgentHost::Runtime::Starts::nothing;
    run.host = AgentHost::create(nullptr, [store]() { return store->load(); }, std::move(dependencies),
                                 AgentHost::Runtime{.executor = executor,
                                                    .runsPhoneCommands = command == Command::run,
                                                    .starts = starts});
  } catch (const std::exception& error) {
    say("cannot start: " + startFailure(error));
    kit::MainActor::uninstall();  // its strand must not outlive `io`
    return 1;
  }
  // Only the run shows status lines: a command says what it did in its own line (`pair` its
  // link and its outcome), not the link and connector states of a host that is about to stop.
  run.printer = std::make_shared<StatusPrinter>(*run.host, storedFingerprint);
  if (command == Command::run) {
    run.host->addObserver([printer = run.printer](Property property) { printer->update(property); });
  }

  // A hang-up (the terminal closed) is a stop like the others, unless the command was started
  // with it ignored (nohup); so is an interrupt, unless it was ignored (a script's `&` job).
  std::optional<boost::asio::signal_set> signals(std::in_place, io);
  for (const int number : mobrel::shell::stopSignals()) signals->add(number);
  std::function<void(const boost::system::error_code&, int)> onSignal;
  onSignal = [&](const boost::system::error_code& error, int) {
    if (error) return;
    mobrel::shell::noteStop();
    // Said at once, and before any line the stop itself could bring (a link it takes down).
    if (command == Command::run && !run.stopRequested) say("shutting down");
    run.stopRequested = true;
    run.printer->stop();
    signals->async_wait(onSignal);  // a second signal is taken too, and the stop already runs
  };
  signals->async_wait(onSignal);

  kit::spawnTask(executor, [&]() { return session(run, command, argument, io); });
  io.run();
  signals->cancel();
  run.host.reset();
  // Remote control's blocking thread lets go of `io` before it goes.
  RemoteControlServer::waitForBlockingWork();
  kit::MainActor::uninstall();
  // A stop that comes from here on is noted (it hurries the end of what is left), not taken by
  // the signal's default action in the middle of that end.
  signals.reset();
  mobrel::shell::keepNotingStops();
  if (command == Command::run && !run.startFailed) say("stopped");
  return withItsOutputWritten(run.status);
}
