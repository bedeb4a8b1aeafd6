// mobrel-test-phone: the phone's side on the command line, for driving a real agent through
// the loopback test relay on one machine. Every event it opens is printed on standard output
// as one JSON line; errors go to standard error. The claimed pairing (with the group key and
// the relay token) lives in its own 0600 file and is never printed.
#include "testing/phone/phone_client.hpp"
#include "testing/phone/preview_phone.hpp"
#include "testing/phone/screen_phone.hpp"
#include "testing/phone/terminal_socket_phone.hpp"
#include "testing/workspace_phone.hpp"


#include "MobrelConnectorKit/transports/web_socket_transport.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/terminal_cipher.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "MobrelProtocol/working_changes.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace {

namespace json = boost::json;
namespace kit = mobrel::kit;
namespace phone = mobrel::phone;
namespace protocol = mobrel::protocol;
using kit::Awaitable;

// These two are the exit statuses 2 and 3 that the help text promises to scripts; 1 stands for
// every other failure. Changing a value here means changing the help text with it.
constexpr int kUsage = 2;
constexpr int kTimedOut = 3;

// Printed whole with fputs on request and through a "%s" after a usage error, so a percent sign in
// it is harmless. The commands are matched by name in run() and the options in parse(), so a new
// one has to be added there as well as here.
constexpr const char* kHelp = R"(usage: mobrel-test-phone [--state FILE] COMMAND ...

  claim LINK [--name NAME]     claim a pairing link (mobrel://pair?...) and keep the pairing
  show                         the pairing kept (relay, agent, pair; no secrets)
  snapshot                     the relay's copy of the computer's state, opened
  send KIND [PAYLOAD] [--wait] [--timeout SECONDS]
                               seal and post a command; PAYLOAD is the kind's JSON object
                               (default {}); --wait prints the events until its result
  watch [--until KIND] [--count N] [--timeout SECONDS]
                               print the events as they arrive (until one of KIND, or N
                               events, or the time is up); a relay that does not answer
                               is said once and tried again, and a pairing claimed
                               meanwhile (after a new pairing) is followed
  ls PATH [--hidden]           list a folder of the computer (remote control is turned on
                               and its workspace reached through the sealed preview tunnel)
  cat PATH                     print a file of the computer
  put FILE FOLDER              upload a local file into a folder of the computer (arms
                               remote actions first)
  term [FOLDER]                an interactive terminal on the computer in FOLDER (its home
                               when left out; arms remote actions first); ends with the shell
  artifact ID [--out FILE] [--diff]
                               fetch an artifact the computer uploaded (a shared file, the
                               fetchChanges result's artifactId, ...) and open it: its bytes
                               on standard output or into FILE; --diff shows a fetchChanges
                               artifact as a diff, file by file
  screen [--out FILE.png] [--display N] [--timeout SECONDS]
                               save one frame of the computer's screen as a PNG (default
                               screen.png): remote control is turned on, the sealed screen
                               stream read through the tunnel until its first key frame
                               (within 30 s), and that frame decoded by ffmpeg; prints the
                               file and the picture's size. N is a display id of the
                               computer (the main display when left out)

KIND of a command: startTask, followUp, approve, interrupt, fetchMessages, deleteTask,
setConnectorEnabled, ... Each event is printed as one JSON line. The pairing file is
$MOBREL_PHONE_STATE, else ${XDG_STATE_HOME:-~/.local/state}/mobrel-test-phone/pairing.json.
`claim` prints the group key's fingerprint: compare it with the one mobrel-agent shows.
Exit status: 0 done, 1 failed (with send --wait: also a result with "ok": false), 2 usage,
3 the time ran out.
)";

// One flat set of options for all commands. parse() does not check that an option belongs to the
// command given, so a command simply ignores those it does not read. An optional left empty means
// the option was absent, which lets each command choose its own default.
struct Arguments {
  std::filesystem::path state;
  std::string command;
  std::vector<std::string> positional;
  std::optional<std::string> name;
  std::optional<std::string> until;
  std::optional<long> count;
  std::optional<double> timeoutSeconds;
  std::optional<std::string> out;
  std::optional<std::uint32_t> display;
  bool wait = false;
  bool hidden = false;
  bool diff = false;
};

// A mistake in how the tool was called. main() tells it from other failures by its type: this one
// prints the help and exits 2, the rest exit 1. It may also be thrown from inside a command's
// coroutine, for instance for a wrong number of arguments.
class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Accepts 0 to 4294967295 in plain digits. "4294967295" passes, "4294967296" has ten digits too
// but fails the range comparison, and "-1" fails the digit check, where stoull alone would have
// taken it and wrapped it round.
std::uint32_t displayId(const std::string& text) {
  std::uint64_t id = 0;
  // The order of the tests matters: stoull runs last, on text already known to be one to ten
  // digits, so it can neither throw nor overflow 64 bits.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos ||
      (id = std::stoull(text)) > std::numeric_limits<std::uint32_t>::max()) {
    throw UsageError("--display takes a display id (a number), not " + text);
  }
  return static_cast<std::uint32_t>(id);
}

// Options may stand before, between or after the other words. The first word that is no option
// becomes the command and the later ones its positional arguments: "--hidden ls /tmp" gives
// command "ls", positional "/tmp" and hidden set.
Arguments parse(int argc, char** argv) {
  Arguments out;
  std::vector<std::string> args(argv + 1, argv + argc);
  // Moves the loop's own index onto the value, so the loop does not look at that word again. The
  // word is taken as it is, even when it begins with dashes: "--name --wait" sets the name to
  // "--wait" and leaves wait off.
  auto value = [&](std::size_t& i) {
    if (i + 1 >= args.size()) throw UsageError(args[i] + " needs a value");
    return args[++i];
  };
  // An empty command marks that none has been seen yet. --help overwrites the command even after
  // one was given, so "ls --help" shows the help instead of listing. The number conversions throw
  // on text without a number, which main() reports as a usage error.
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--state") out.state = value(i);
    else if (arg == "--name") out.name = value(i);
    else if (arg == "--until") out.until = value(i);
    else if (arg == "--count") out.count = std::stol(value(i));
    else if (arg == "--timeout") out.timeoutSeconds = std::stod(value(i));
    else if (arg == "--out") out.out = value(i);
    else if (arg == "--display") out.display = displayId(value(i));
    else if (arg == "--wait") out.wait = true;
    else if (arg == "--hidden") out.hidden = true;
    else if (arg == "--diff") out.diff = true;
    else if (arg == "-h" || arg == "--help") out.command = "help";
    else if (arg.size() > 1 && arg.starts_with("--")) throw UsageError("unknown option " + arg);
    else if (out.command.empty()) out.command = arg;
    else out.positional.push_back(arg);
  }
  if (out.command.empty()) throw UsageError("no command");
  // The default location is looked up only when --state was not given.
  if (out.state.empty()) out.state = phone::defaultStateFile();
  return out;
}

// Flushed line by line because standard output into a pipe is otherwise buffered in blocks, and a
// script reading the events would get them late.
void printLine(const std::string& line) {
  std::cout << line << '\n' << std::flush;
}

// Fractions count: 1.5 becomes 1500 ms. The fallback is used only when --timeout is absent, so an
// explicit 0 lifts the limit for a command whose fallback is finite, and a fallback of 0, as
// watch() passes, means no practical limit by default.
std::chrono::milliseconds timeoutOf(const Arguments& args, double fallbackSeconds) {
  const double seconds = args.timeoutSeconds.value_or(fallbackSeconds);
  // 0 waits as good as forever.
  if (seconds <= 0) return std::chrono::hours(24 * 365);
  return std::chrono::milliseconds(static_cast<std::int64_t>(seconds * 1000));
}

// The command's result when the event carries it.
std::optional<protocol::CommandResult> resultFor(const protocol::Event& event, const std::string& commandId) {
  // The id must match as well, since results of other commands can arrive on the same link. The
  // kind is tested before the event's payload is dereferenced.
  if (event.kind == protocol::Event::Kind::commandResult && event.commandResult->commandId == commandId) {
    return *event.commandResult;
  }
  // After the relay's link came back, the result may only be in the snapshot.
  if (event.kind == protocol::Event::Kind::snapshot) {
    for (const auto& result : event.snapshot->recentResults) {
      if (result.commandId == commandId) return result;
    }
  }
  return std::nullopt;
}

// "1a2b 3c4d", as the computer shows it.
std::string readableFingerprint(const protocol::PairKey& key) {
  const std::string hex = key.fingerprint();
  return hex.substr(0, 4) + " " + hex.substr(4);
}

// Prints the link's outcome without the relay token or the group key; of the key only the
// fingerprint is shown.
Awaitable<int> claim(kit::Executor executor, const Arguments& args) {
  if (args.positional.size() != 1) throw UsageError("claim takes one pairing link");
  auto link = phone::PairingLink::parse(args.positional[0]);
  auto pairing = co_await phone::PhoneClient::claim(executor, link, args.name);
  // Saved before anything is printed, so a "claimed" line means the pairing is already in the
  // state file. A save that throws ends the command without that line.
  pairing.save(args.state);
  json::object shown{{"agentId", pairing.agentId}, {"pairId", pairing.pairId}, {"relay", pairing.relayURL},
                     {"fingerprint", readableFingerprint(pairing.key())}};
  printLine(protocol::ProtocolJSON::encode(json::value(json::object{{"claimed", shown}})));
  co_return 0;
}

// Asks the relay once and opens no event link. When the relay holds no state the line is "null"
// and the status still 0, so a script has to read the output to tell the two apart. The state file
// is not written back.
Awaitable<int> snapshot(kit::Executor executor, const Arguments& args) {
  phone::PhoneClient client(executor, phone::PhonePairing::load(args.state));
  auto state = co_await client.snapshot(0);
  if (!state) {
    printLine("null");
    co_return 0;
  }
  printLine(phone::eventLine(protocol::Event::makeSnapshot(std::move(*state))));
  co_return 0;
}

// The command is built once and its id kept, because that id is how the later result is recognised
// among the other events. Without --wait the tool ends at the relay's acceptance, which says
// nothing yet about how the command went on the computer.
Awaitable<int> send(kit::Executor executor, const Arguments& args) {
  if (args.positional.empty() || args.positional.size() > 2) throw UsageError("send takes a kind and a payload");
  phone::PhoneClient client(executor, phone::PhonePairing::load(args.state));
  const json::value payload =
      args.positional.size() == 2 ? protocol::ProtocolJSON::parse(args.positional[1]) : json::value(json::object{});
  const auto command = client.command(args.positional[0], payload);
  // The link is up before the command goes, so nothing it causes is missed.
  if (args.wait) co_await client.connect();
  const auto accepted = co_await client.send(command);
  printLine(protocol::ProtocolJSON::encode(json::value(json::object{{"accepted", accepted.toJSON()}})));
  if (!args.wait) co_return 0;
  // One deadline for the whole wait, counted from after the command was accepted. A limit per
  // event would be renewed by every unrelated event and might never run out.
  const auto limit = std::chrono::steady_clock::now() + timeoutOf(args, 120);
  int status = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    try {
      // Past the deadline the time left is zero or negative; 1 ms is passed instead, so the wait
      // still gets a positive length and ends through PhoneTimeout.
      auto event = co_await client.nextEvent(std::max(left, std::chrono::milliseconds(1)));
      printLine(phone::eventLine(event));
      // Tested after the event was printed, so the result's own line is on standard output in
      // every case, also when it is a failure.
      if (const auto result = resultFor(event, command.id)) {
        // A refused or failed command is a failure of the tool too, for scripts that chain it.
        if (!result->ok) {
          std::fprintf(stderr, "mobrel-test-phone: the command failed: %s\n", result->error.value_or("(no reason given)").c_str());
          status = 1;
        }
        break;
      }
    } catch (const phone::PhoneTimeout&) {
      status = kTimedOut;
      break;
    }
  }
  // Reached after a result and after a timeout alike, so the position the client got to is kept in
  // both cases. Any other exception leaves the state file as it was.
  client.pairing().save(args.state);
  co_return status;
}

// The pairing the state file holds now when it is another than `current` (a new `claim` while
// watching, after an unpair and a new pairing on the computer); nothing while it is the same,
// or missing, or caught half-written by another tool.
std::optional<phone::PhonePairing> otherPairing(const Arguments& args, const phone::PhonePairing& current) {
  try {
    auto now = phone::PhonePairing::load(args.state);
    if (phone::PhoneClient::samePairing(now, current)) return std::nullopt;
    return now;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Runs until a stop condition is met, the time is up or an error stands. The client sits behind a
// pointer because it is replaced whole when the state file comes to hold another pairing; the
// deadline and the event count carry on across such a change.
Awaitable<int> watch(kit::Executor executor, const Arguments& args) {
  // A relay that does not answer is said once, in the line `snapshot` prints, and again only
  // after the link was up in between: the watch goes on trying until its time.
  bool toldFailure = false;
  phone::PhoneClient::Options options;
  // Holds toldFailure by reference. That flag is declared before the client, so it is destroyed
  // after it and outlives every client that carries this callback.
  options.onLinkAttempt = [&toldFailure](const std::exception* failure) {
    if (!failure) {
      toldFailure = false;
    } else if (!toldFailure) {
      toldFailure = true;
      std::fprintf(stderr, "mobrel-test-phone: %s\n", failure->what());
    }
  };
  auto client = std::make_unique<phone::PhoneClient>(executor, phone::PhonePairing::load(args.state), options);
  // A new pairing claimed while watching is followed from its first event; the old one's link
  // is left (its group is gone, or no longer this phone's).
  const auto follow = [&](phone::PhonePairing pairing) {
    std::fprintf(stderr, "mobrel-test-phone: the pairing changed: watching pair %s of computer %s\n", pairing.pairId.c_str(),
                 pairing.agentId.c_str());
    toldFailure = false;
    // The message above reads the pairing's ids and must come before this move. The same options
    // are handed on so that the new client reports link failures too, and the flag was reset so
    // that its first failure is shown.
    client = std::make_unique<phone::PhoneClient>(executor, std::move(pairing), options);
  };
  // Fallback 0: without --timeout the watch has no practical end.
  const auto limit = std::chrono::steady_clock::now() + timeoutOf(args, 0);
  long seen = 0;
  int status = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    try {
      // The second argument is a question the wait can ask: has the state file come to hold
      // another pairing? A yes ends the wait with PhoneWaitStopped, handled below. The client is
      // replaced only after this call has returned or thrown, never while it is waiting.
      auto event = co_await client->nextEvent(std::max(left, std::chrono::milliseconds(1)),
                                              [&] { return otherPairing(args, client->pairing()).has_value(); });
      // Printed before the position is saved, so a tool stopped between the two shows an event
      // again next time instead of losing it.
      printLine(phone::eventLine(event));
      // The place to resume from, kept as we go (the tool may be stopped at any time), unless
      // the file holds another pairing now: that one is not overwritten but followed.
      if (auto other = otherPairing(args, client->pairing())) {
        follow(std::move(*other));
      } else {
        client->pairing().save(args.state);
      }
      // Counted after printing, so the event that meets a condition is itself shown: with --count
      // 3 the third line is the last. When both conditions are given, the first one met ends the
      // watch.
      ++seen;
      if (args.until && protocol::toRawValue(event.kind) == *args.until) break;
      if (args.count && seen >= *args.count) break;
    } catch (const phone::PhoneWaitStopped&) {
      // The question asked during the wait yields only yes or no, so the file is read again for
      // the pairing itself. If it is the old one again or cannot be read, the loop goes on with
      // the present client.
      if (auto other = otherPairing(args, client->pairing())) follow(std::move(*other));
    } catch (const kit::WebSocketHandshakeFailed&) {
      // The relay refused this pairing (an unpaired computer's group): a new one claimed
      // meanwhile is followed; without one the refusal stands.
      auto other = otherPairing(args, client->pairing());
      // Rethrown to main(), which prints the refusal and exits 1.
      if (!other) throw;
      follow(std::move(*other));
    } catch (const phone::PhoneTimeout&) {
      // With a stop condition the time running out is a failure; without, the end.
      status = args.until || args.count ? kTimedOut : 0;
      break;
    }
  }
  co_return status;
}

// Reads the state file only, so it works without the relay and needs no executor. The fields are
// picked one by one to keep the token and the key out of the output.
Awaitable<int> show(const Arguments& args) {
  const auto pairing = phone::PhonePairing::load(args.state);
  json::object shown{{"agentId", pairing.agentId}, {"pairId", pairing.pairId}, {"relay", pairing.relayURL},
                     {"lastEventIndex", pairing.lastEventIndex}};
  printLine(protocol::ProtocolJSON::encode(json::value(shown)));
  co_return 0;
}

// ---- artifacts ----

// A fetchChanges artifact as a diff: per file its paths, its status and its hunks.
std::string changesAsDiff(const protocol::WorkingChanges& changes) {
  // The total is the computer's count and may exceed the number of files listed below; the closing
  // line accounts for the difference.
  std::string out = "# " + changes.directory + (changes.branch ? " (" + *changes.branch + ")" : std::string()) + ", " +
                    std::to_string(changes.totalFiles) + " changed, read " + changes.generatedAt + "\n";
  for (const auto& file : changes.files) {
    using Status = protocol::ChangedFileStatus;
    // A file with an old path shows it on the "a/" side and its present path on the "b/" side;
    // without one both sides are the same.
    const std::string from = file.oldPath.value_or(file.path);
    out += "diff --git a/" + from + " b/" + file.path + "  (" + std::string(protocol::toRawValue(file.status)) + ")\n";
    // An untracked file is shown like an added one, since neither has an earlier version to
    // compare with.
    const bool created = file.status == Status::added || file.status == Status::untracked;
    out += created ? std::string("--- /dev/null\n") : "--- a/" + from + "\n";
    out += file.status == Status::deleted ? std::string("+++ /dev/null\n") : "+++ b/" + file.path + "\n";
    // Compared with true because the flag is optional: a missing one counts as false.
    if (file.binary == true) out += "Binary file\n";
    if (file.patch) {
      out += *file.patch;
      // Ends the patch with a newline so that the next file's header starts a line of its own. The
      // test for an empty patch comes first because back() on an empty string is undefined.
      if (!file.patch->empty() && file.patch->back() != '\n') out += "\n";
    }
    if (file.truncated == true) out += "# the diff of this file was cut (too large)\n";
  }
  // With a total of 12 and 10 files listed this adds "# 2 more files not listed". The list's size
  // is cast to a signed type so that both sides compare as the same kind of number.
  if (changes.totalFiles > static_cast<std::int64_t>(changes.files.size())) {
    out += "# " + std::to_string(changes.totalFiles - static_cast<std::int64_t>(changes.files.size())) + " more files not listed\n";
  }
  return out;
}

// Without --out the content goes to standard output exactly as it is, with no added newline and no
// JSON line, so it can be piped on. With --diff the diff text replaces the artifact's bytes, and
// the size reported is that of the diff.
Awaitable<int> openArtifact(kit::Executor executor, const Arguments& args) {
  if (args.positional.size() != 1) throw UsageError("artifact takes one artifact id");
  phone::PhoneClient client(executor, phone::PhonePairing::load(args.state));
  const auto bytes = co_await client.fetchArtifact(args.positional[0]);
  std::string content(protocol::asText(bytes));
  if (args.diff) content = changesAsDiff(protocol::ProtocolJSON::decode<protocol::WorkingChanges>(content));
  if (!args.out) {
    std::cout << content << std::flush;
    co_return 0;
  }
  // Opened only after the artifact was fetched and, for --diff, decoded. Opening truncates, so a
  // failure before this point leaves an existing file untouched.
  std::ofstream file(*args.out, std::ios::binary | std::ios::trunc);
  // The flush is checked as well as the write: a small content may only reach the buffer at first,
  // and a full disk would then show up only when flushing.
  if (!(file << content) || !file.flush()) throw std::runtime_error("cannot write " + *args.out);
  printLine(protocol::ProtocolJSON::encode(json::value(
      json::object{{"artifact", args.positional[0]}, {"out", *args.out}, {"size", static_cast<std::int64_t>(content.size())}})));
  co_return 0;
}

// ---- the workspace ----

using mobrel::testing::standardBase64;

// Turns remote control on (its result names the workspace's preview) and opens the tunnel.
struct Workspace {
  // The tunnel that carries the requests. It is shared because a terminal's socket is opened on
  // the same link.
  std::shared_ptr<phone::PreviewPhone> link;
  // Seals requests and opens their replies, using the computer's id and the group key.
  std::unique_ptr<mobrel::testing::WorkspacePhone> sealer;

  // One sealed POST; the opened reply, or a failure thrown as its text.
  Awaitable<std::string> post(std::string_view path, json::value record) {
    // Failures are found on two levels. A status other than 200 has its body reported unopened; a
    // 200 reply is opened first and may still hold a failure record, thrown as its code with ": "
    // and the detail when there is one. The sealed request is needed again to open the reply, so
    // it is kept until then.
    const auto sealed = sealer->seal(path, record);
    const auto response = co_await link->fetch("POST", std::string(path), {}, sealed.body, std::chrono::seconds(60));
    if (response.status != 200) throw std::runtime_error(std::to_string(response.status) + " " + response.body);
    auto reply = sealer->openReply(response.body, sealed);
    if (const auto failure = protocol::WorkspaceReply::probe(reply)) {
      throw std::runtime_error(std::string(protocol::toRawValue(failure->code)) +
                               (failure->detail ? ": " + *failure->detail : std::string()));
    }
    co_return reply;
  }
};

// Asks over the event link for remote control, waits for that command's result and opens the
// tunnel to the preview it names. The link is connected before the command goes so that the result
// is not missed. A PhoneTimeout is passed on: saveScreen() turns it into status 3, for the other
// commands main() reports it with status 1.
Awaitable<Workspace> openWorkspace(kit::Executor executor, const Arguments& args) {
  phone::PhoneClient client(executor, phone::PhonePairing::load(args.state));
  co_await client.connect();
  const auto command = client.command(protocol::CommandRemoteControl{.enabled = true});
  co_await client.send(command);
  const auto limit = std::chrono::steady_clock::now() + timeoutOf(args, 60);
  std::optional<std::string> previewId;
  while (!previewId) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
    auto event = co_await client.nextEvent(std::max(left, std::chrono::milliseconds(1)));
    // Events other than this command's result are skipped without being printed, so the output of
    // the calling command stays its own.
    if (event.kind != protocol::Event::Kind::commandResult || event.commandResult->commandId != command.id) continue;
    if (!event.commandResult->ok) {
      throw std::runtime_error("the computer refused remote control: " + event.commandResult->error.value_or("(no reason given)"));
    }
    // For this command the result's artifact id is the id of the preview to open. An ok result
    // without one gives nothing to connect to and is treated as a failure.
    previewId = event.commandResult->artifactId;
    if (!previewId) throw std::runtime_error("remote control answered without a workspace");
  }
  client.pairing().save(args.state);
  const auto& pairing = client.pairing();
  Workspace workspace;
  workspace.link = co_await phone::PreviewPhone::open(
      executor, {pairing.relayURL, *previewId, pairing.pairId, pairing.clientToken});
  workspace.sealer = std::make_unique<mobrel::testing::WorkspacePhone>(pairing.agentId, pairing.key());
  co_return workspace;
}

Awaitable<int> listFolder(kit::Executor executor, const Arguments& args) {
  if (args.positional.size() != 1) throw UsageError("ls takes one path");
  auto workspace = co_await openWorkspace(executor, args);
  json::object request{{"path", args.positional[0]}};
  // Sent only when asked for; otherwise the computer's own default applies.
  if (args.hidden) request["hidden"] = true;
  const auto listing = protocol::ProtocolJSON::decode<protocol::WorkspaceListing>(
      co_await workspace.post(protocol::WorkspacePath::fsList, request));
  for (const auto& entry : listing.entries) printLine(protocol::ProtocolJSON::encode(entry));
  co_await workspace.link->shutDown();
  co_return 0;
}

// Does not go through Workspace::post() because a file comes back as a sealed byte stream and not
// as a JSON reply. The sealed request is kept to open whichever of the two arrives.
Awaitable<int> catFile(kit::Executor executor, const Arguments& args) {
  if (args.positional.size() != 1) throw UsageError("cat takes one path");
  auto workspace = co_await openWorkspace(executor, args);
  const auto sealed = workspace.sealer->seal(protocol::WorkspacePath::fsRead, json::object{{"path", args.positional[0]}});
  const auto response = co_await workspace.link->fetch("POST", std::string(protocol::WorkspacePath::fsRead), {},
                                                       sealed.body, std::chrono::seconds(120));
  // The response is already held in full here, so the tunnel is closed first and the failure below
  // needs no closing of its own.
  co_await workspace.link->shutDown();
  // The content type decides: a byte stream is the file, anything else a failure. With status 200
  // that failure is sealed and has to be opened; with another status the body is used as it came.
  // If no failure code can be read from it, the text itself becomes the message.
  if (response.header("content-type") != "application/octet-stream") {
    const auto reply = response.status == 200 ? workspace.sealer->openReply(response.body, sealed) : response.body;
    const auto failure = protocol::WorkspaceReply::probe(reply);
    throw std::runtime_error(failure ? std::string(protocol::toRawValue(failure->code)) : reply);
  }
  // The whole stream is opened before anything is printed, so a stream that fails to open leaves
  // no partial file on standard output.
  const auto read = workspace.sealer->openReadStream(response.body, sealed);
  std::cout << read.content << std::flush;
  co_return 0;
}

// Uploads in steps that depend on each other: arm, begin (which yields the upload id), the chunks,
// then commit.
Awaitable<int> putFile(kit::Executor executor, const Arguments& args) {
  if (args.positional.size() != 2) throw UsageError("put takes a local file and a folder");
  const std::filesystem::path local = args.positional[0];
  // The local file is read completely before the computer is contacted, so an unreadable path
  // fails without turning remote control on. It also gives the exact size that the begin step
  // announces.
  std::ifstream in(local, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + local.string());
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto workspace = co_await openWorkspace(executor, args);
  co_await workspace.post(protocol::WorkspacePath::arm, json::object{{"on", true}});
  const auto begun = protocol::ProtocolJSON::decode<protocol::WorkspaceUploadStarted>(co_await workspace.post(
      protocol::WorkspacePath::fsUploadBegin,
      json::object{{"dir", args.positional[1]},
                   {"name", local.filename().string()},
                   {"size", static_cast<std::int64_t>(content.size())}}));
  constexpr std::size_t chunk = 1 << 20;
  // Pieces of 1 MiB, each answered before the next is sent. A file of 2,500,000 bytes goes out at
  // offsets 0, 1048576 and 2097152, the last piece holding 402,848 bytes because substr stops at
  // the end. An empty file sends no chunk and goes straight to the commit.
  for (std::size_t offset = 0; offset < content.size(); offset += chunk) {
    co_await workspace.post(protocol::WorkspacePath::fsUploadChunk,
                            json::object{{"uploadId", begun.uploadId},
                                         {"offset", static_cast<std::int64_t>(offset)},
                                         {"bytes", standardBase64(std::string_view(content).substr(offset, chunk))}});
  }
  const auto committed = protocol::ProtocolJSON::decode<protocol::WorkspaceCommitted>(
      co_await workspace.post(protocol::WorkspacePath::fsUploadCommit, json::object{{"uploadId", begun.uploadId}}));
  // Shows the path the computer answered with, not one put together here from the folder and the
  // name.
  printLine(protocol::ProtocolJSON::encode(json::value(json::object{{"uploaded", committed.path}})));
  co_await workspace.link->shutDown();
  co_return 0;
}

// Keeps this terminal raw while the phone's terminal runs, and restores it after.
struct RawTerminal {
  // True only when raw mode was really set, so the destructor never restores settings that were
  // not read. When standard input is a pipe or a file, nothing is changed.
  bool active = false;
  termios saved{};
  RawTerminal() {
    if (::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
      termios raw = saved;
      ::cfmakeraw(&raw);
      // In raw mode Ctrl-C no longer raises a signal here; it is read as a byte and goes to the
      // computer's shell like any other key.
      active = ::tcsetattr(STDIN_FILENO, TCSANOW, &raw) == 0;
    }
  }
  ~RawTerminal() {
    if (active) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  }
};

// Runs two flows at once: a detached coroutine carries the typing to the computer, while this one
// prints the output until the terminal ends. The end of the output decides when the command is
// over, not the end of the input.
Awaitable<int> openTerminal(kit::Executor executor, const Arguments& args) {
  if (args.positional.size() > 1) throw UsageError("term takes at most one folder");
  auto workspace = co_await openWorkspace(executor, args);
  const auto armed = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
      co_await workspace.post(protocol::WorkspacePath::arm, json::object{{"on", true}}));
  // The reply to arming also names the computer's home, which serves as the default folder; "/" is
  // used when it names none.
  const std::string folder = args.positional.empty() ? armed.home.value_or("/") : args.positional[0];
  winsize size{};
  // The fields are rows first, then columns, so the fallback is 24 rows of 80. It applies when
  // standard output is no terminal or reports no width. The size is read only once, here.
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0) size = winsize{24, 80, 0, 0};
  const auto created = protocol::ProtocolJSON::decode<protocol::TerminalCreated>(co_await workspace.post(
      protocol::WorkspacePath::termCreate, json::object{{"cwd", folder}, {"cols", size.ws_col}, {"rows", size.ws_row}}));
  // openWorkspace() does not hand out the pairing it used, so it is loaded again for the key and
  // the computer's id.
  const auto pairing = phone::PhonePairing::load(args.state);
  std::shared_ptr<phone::TerminalSocketPhone> socket = co_await phone::TerminalSocketPhone::open(
      workspace.link, pairing.key(), pairing.agentId, created.id, std::chrono::hours(24));
  co_await socket->send({protocol::TerminalMessage::Resize{size.ws_col, size.ws_row}});

  // Set only once the socket is open, so earlier errors appear on an ordinary terminal. It is a
  // local of the coroutine, so it is undone on an exception too, before main() prints the message.
  RawTerminal raw;
  // Keystrokes go out as they are typed; standard input ending ends nothing but the typing.
  auto input = std::make_shared<boost::asio::posix::stream_descriptor>(executor, ::dup(STDIN_FILENO));
  // The coroutine holds its own shares of the descriptor and the socket, because being detached it
  // may still be running when openTerminal() has returned.
  boost::asio::co_spawn(
      executor,
      [input, socket]() -> Awaitable<void> {
        std::array<std::uint8_t, 4096> buffer{};
        for (;;) {
          const auto [error, n] =
              co_await input->async_read_some(boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
          if (error || n == 0) co_return;
          co_await socket->send({protocol::TerminalMessage::Input{protocol::Bytes(buffer.begin(), buffer.begin() + n)}});
        }
      },
      boost::asio::detached);
  // The stop condition never holds, so reading goes on until the terminal itself ends. Output is
  // flushed at once since prompts and echoed keys come without a newline.
  co_await socket->readUntil([] { return false; }, [](const protocol::Bytes& data) {
    std::fwrite(data.data(), 1, data.size(), stdout);
    std::fflush(stdout);
  });
  // The shell's exit status becomes the tool's: a shell left with "exit 3" and closed normally
  // gives 3. An end without an exit code counts as 1.
  int status = socket->exitCode.value_or(1);
  // 1000 is the WebSocket code for a normal closure. Any other close, also one without a code,
  // overrides the shell's status with 1. The message needs "\r\n" because the terminal is still
  // raw and a newline alone would not return to the first column.
  if (socket->closed && socket->closed->code != 1000) {
    std::fprintf(stderr, "\r\nmobrel-test-phone: terminal closed: %d %s\r\n", socket->closed->code.value_or(0),
                 socket->closed->reason.value_or("").c_str());
    status = 1;
  }
  // Ends the pending read so that the typing coroutine finishes. Otherwise io.run() in main()
  // would keep waiting for one more key after the shell is gone.
  input->cancel();
  co_await workspace.link->shutDown();
  co_return status;
}

// ---- the screen ----

std::string displaysText(const std::vector<protocol::WorkspaceStatus::Display>& displays) {
  // For example "1 (1920x1080), 2 (1280x720)"; used in the message that refuses an unknown
  // display.
  std::string text;
  for (const auto& d : displays) {
    if (!text.empty()) text += ", ";
    text += std::to_string(d.id) + " (" + std::to_string(d.width) + "x" + std::to_string(d.height) + ")";
  }
  return text;
}

// Returns status 3 for either of two waits, remote control being turned on and the key frame
// arriving; each has its own message. A --timeout applies to each of them separately, so 10 can
// mean up to about 20 seconds in all.
Awaitable<int> saveScreen(kit::Executor executor, const Arguments& args) {
  if (!args.positional.empty()) throw UsageError("screen takes no arguments but its options");
  const std::filesystem::path out = args.out.value_or("screen.png");
  std::optional<Workspace> opened;
  try {
    opened = co_await openWorkspace(executor, args);
  } catch (const phone::PhoneTimeout&) {
    std::fprintf(stderr, "mobrel-test-phone: the computer did not turn remote control on in time\n");
    co_return kTimedOut;
  }
  auto& workspace = *opened;
  // A co_await is not allowed inside a catch handler, so the outcome is noted here and acted on
  // after the tunnel has been shut down.
  std::exception_ptr failure;
  phone::ScreenPackets packets;
  bool timedOut = false;
  try {
    // What the computer can show, before any capture is asked for.
    const auto status = protocol::ProtocolJSON::decode<protocol::WorkspaceStatus>(
        co_await workspace.post(protocol::WorkspacePath::status, json::object{}));
    if (!status.supports(protocol::WorkspaceFeature::screen)) {
      throw std::runtime_error("the computer's remote control offers no screen");
    }
    // A computer that sends no list of displays is treated like one with an empty list.
    const auto displays = status.displays.value_or(std::vector<protocol::WorkspaceStatus::Display>{});
    if (!status.screenCapture.value_or(false) || displays.empty()) {
      throw std::runtime_error(
          "the computer has no display to capture: mobrel-agent needs DISPLAY set to a running X server when it starts");
    }
    // The first display listed supplies the width when none was asked for, while the query's
    // display stays unset. The width is held between 320 and 2400: 1920 is kept, 3840 becomes
    // 2400.
    const auto* shown = &displays.front();
    if (args.display) {
      const auto it = std::find_if(displays.begin(), displays.end(), [&](const auto& d) { return d.id == *args.display; });
      if (it == displays.end()) {
        throw std::runtime_error("the computer has no display " + std::to_string(*args.display) + "; its displays: " +
                                 displaysText(displays));
      }
      // Points into the displays list above, which lives until the end of this try block.
      shown = &*it;
    }
    // The display's own width (within the stream's bounds), so the frame is the screen as it is.
    const phone::ScreenStreamQuery query{.width = static_cast<int>(std::clamp<std::int64_t>(shown->width, 320, 2400)),
                                         .display = args.display};
    // Stops reading as soon as the packets hold a key frame, since that frame can be decoded
    // without any earlier one.
    packets = co_await phone::readScreenStream(*workspace.link, *workspace.sealer, query, phone::holdsKeyFrame,
                                               timeoutOf(args, 30));
  } catch (const phone::PreviewPhoneTimeout&) {
    timedOut = true;
  } catch (...) {
    failure = std::current_exception();
  }
  // Runs for success, failure and timeout alike, which is why nothing above returns or throws past
  // it.
  co_await workspace.link->shutDown();
  if (failure) std::rethrow_exception(failure);
  if (timedOut) {
    std::fprintf(stderr, "mobrel-test-phone: no key frame of the computer's screen came in time\n");
    co_return kTimedOut;
  }
  // Works on the packets already received, so the tunnel is no longer needed while the picture is
  // decoded.
  const auto picture = phone::saveKeyFrameAsPNG(packets, out);
  printLine(protocol::ProtocolJSON::encode(json::value(
      json::object{{"screen", out.string()}, {"width", picture.width}, {"height", picture.height}})));
  co_return 0;
}

// Takes the arguments by value: the commands get references to this coroutine's own copy, which
// lives until the awaited command has finished. A reference parameter here would point at the
// caller's temporary.
Awaitable<int> run(kit::Executor executor, Arguments args) {
  if (args.command == "screen") co_return co_await saveScreen(executor, args);
  if (args.command == "term") co_return co_await openTerminal(executor, args);
  if (args.command == "ls") co_return co_await listFolder(executor, args);
  if (args.command == "cat") co_return co_await catFile(executor, args);
  if (args.command == "put") co_return co_await putFile(executor, args);
  if (args.command == "claim") co_return co_await claim(executor, args);
  if (args.command == "snapshot") co_return co_await snapshot(executor, args);
  if (args.command == "send") co_return co_await send(executor, args);
  if (args.command == "watch") co_return co_await watch(executor, args);
  if (args.command == "show") co_return co_await show(args);
  if (args.command == "artifact") co_return co_await openArtifact(executor, args);
  // parse() accepts any word as a command, so an unknown one is found only here, inside the
  // coroutine, and reaches main() through the stored exception.
  throw UsageError("unknown command " + args.command);
}

}  // namespace

int main(int argc, char** argv) {
  // Without this, writing to a pipe or socket whose other end has closed would kill the process;
  // now the write fails with an error instead.
  std::signal(SIGPIPE, SIG_IGN);
  Arguments args;
  try {
    // Every exception from parsing counts as a usage error, including the standard library's for a
    // number that cannot be read, such as "--count abc".
    args = parse(argc, argv);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "mobrel-test-phone: %s\n\n%s", error.what(), kHelp);
    return kUsage;
  }
  // Help that was asked for goes to standard output with status 0; after a mistake it goes to
  // standard error with status 2.
  if (args.command == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  boost::asio::io_context io;
  int status = 1;
  std::exception_ptr failure;
  // The completion handler only stores the outcome, so an exception is handled in one place after
  // the loop has ended. The handler's references stay valid because io.run() below does not return
  // before the work is done.
  boost::asio::co_spawn(io, run(io.get_executor(), std::move(args)), [&](std::exception_ptr error, int result) {
    failure = error;
    status = result;
  });
  io.run();
  if (failure) {
    try {
      // UsageError derives from std::exception through runtime_error, so its handler has to come
      // first; in the other order a usage mistake found by a command would exit 1 without the
      // help.
      std::rethrow_exception(failure);
    } catch (const UsageError& error) {
      std::fprintf(stderr, "mobrel-test-phone: %s\n\n%s", error.what(), kHelp);
      return kUsage;
    } catch (const std::exception& error) {
      std::fprintf(stderr, "mobrel-test-phone: %s\n", error.what());
      return 1;
    }
  }
  return status;
}
