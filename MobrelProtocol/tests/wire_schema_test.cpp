// docs/schema/wire.schema.json stays true to the code: every record the encoders write
// passes it (checked by ajv, a validator written elsewhere), every variant of those records
// that the schema refuses is refused by our decoders too, and its enumerations list exactly
// the raw values of ours.
#include "MobrelProtocol/agent_info.hpp"
#include "MobrelProtocol/command.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/sealed_records.hpp"
#include "MobrelProtocol/snapshot.hpp"
#include "MobrelProtocol/task_record.hpp"
#include "MobrelProtocol/terminal_records.hpp"
#include "MobrelProtocol/working_changes.hpp"
#include "MobrelProtocol/workspace_records.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

// POSIX leaves the declaration of environ to the program. run() passes it on, so the child process
// gets the same environment as the test.
extern char** environ;

namespace mobrel::protocol {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;

// The folder that holds node_modules/ajv: the test peers' cache that scripts/setup fills.
std::optional<fs::path> ajvRoot() {
  std::vector<fs::path> roots;
  // A variable that is set but empty counts as unset, here and in the two lookups below; otherwise
  // the path would become relative to the current directory.
  if (const char* p = std::getenv("MOBREL_PEERS_DIR"); p && *p) roots.emplace_back(p);
  if (const char* c = std::getenv("XDG_CACHE_HOME"); c && *c) roots.push_back(fs::path(c) / "mobrel-test-peers");
  if (const char* h = std::getenv("HOME"); h && *h) roots.push_back(fs::path(h) / ".cache/mobrel-test-peers");
  // The first folder that holds the package wins. A MOBREL_PEERS_DIR without ajv does not end the
  // search; the cache folders are still tried.
  for (const auto& root : roots) {
    if (fs::exists(root / "node_modules/ajv/package.json")) return root;
  }
  return std::nullopt;
}

// MOBREL_SOURCE_DIR is a macro that the build must define as a path. The schema and the check
// script are looked up below it.
fs::path sourceRoot() { return fs::path(MOBREL_SOURCE_DIR); }

// Starts a program, waits for it and returns its exit code. The result is -1 if it could not be
// started or did not exit normally, for example when a signal ended it. argv must hold at least
// the program name, because args[0] is what gets started.
int run(std::vector<std::string> argv) {
  std::vector<char*> args;
  // These pointers lead into the strings of argv, so argv must not change before the process is
  // started. It is taken by value, which gives the writable characters that the spawn call's
  // parameter type asks for.
  for (auto& a : argv) args.push_back(a.data());
  // The argument list has to end with a null pointer; without it the call would read past the end.
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp searches PATH for the program and returns an error number instead of setting
  // errno. With no file actions the child shares this process's output, so its messages appear
  // among those of the test.
  if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait before the child has ended, so EINTR means waiting again.
  // Without the loop, status would still be 0 and would read as a successful exit.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// ---- records as the encoders write them: every member set, and the least a record holds ----

Artifact fullArtifact() {
  // Other builders reuse this record as a screenshot and in a task's list, so a member set here is
  // checked at those depths too.
  return Artifact{.id = "a1", .kind = ArtifactKind::video, .title = "Demo", .createdAt = "2026-12-17T10:00:00Z",
                  .contentType = "video/mp4", .size = 2048, .url = "https://example.invalid/v", .port = 8080,
                  .expiresAt = "2026-12-18T10:00:00Z", .posterId = "p1", .duration = 12.5, .remoteControl = true};
}
SystemPermissionNotice fullNotice() {
  return {.id = "n1", .detectedAt = "2026-12-17T10:00:00Z", .dialogText = "Allow?", .screenshot = fullArtifact()};
}
// Kind and folder are made from raw text. samples() also builds a diagnosis of kind somethingNew,
// so the schema has to let an unfamiliar kind through.
FailureDiagnosis fullDiagnosis() {
  return {.kind = FailureDiagnosis::Kind::fromRawValue("folderAccessDenied"),
          .folder = FailureDiagnosis::Folder::fromRawValue("documents"), .resetsAt = "2026-12-17T11:00:00Z"};
}
PendingRequest fullRequest() {
  return {.id = "r1", .kind = PendingRequest::Kind::input, .summary = "Pick", .detail = "d", .question = "q",
          .questions = std::vector<PendingQuestion>{PendingQuestion{
              .id = "q1", .question = "Which?", .header = "H", .multiSelect = true,
              .options = {PendingOption{.label = "A", .description = "first"}}}}};
}
// The source decides two members together: acp gives the id acp:gemini:s1 and the connectorId
// gemini, another source gives codex:t1 and no connectorId. The TaskRecord decoder refuses a
// connectorId for sources other than acp.
TaskRecord fullTask(TaskSource source = TaskSource::acp) {
  return TaskRecord{.id = source == TaskSource::acp ? "acp:gemini:s1" : "codex:t1", .agentId = "agent-1", .source = source,
                    .title = "Fix it", .projectPath = "/p", .projectName = "p", .status = TaskStatus::waitingInput,
                    .lastMessage = "hi", .pendingRequest = fullRequest(), .origin = TaskOrigin::watch,
                    .controllable = true, .startedAt = "2026-12-17T10:00:00Z", .updatedAt = "2026-12-17T10:01:00Z",
                    .artifacts = std::vector<Artifact>{fullArtifact()}, .outsideProject = true, .worktreePath = "/w",
                    .systemPermission = fullNotice(),
                    .connectorId = source == TaskSource::acp ? std::optional<std::string>("gemini") : std::nullopt,
                    .model = "gpt-5.1", .effort = "high", .autoApprove = false, .diagnosis = fullDiagnosis()};
}
// Required members only, with empty strings and with times that are just the letter t. An empty
// title and a time in free text therefore have to pass the schema as well.
TaskRecord leastTask() {
  return TaskRecord{.id = "claude:s", .agentId = "a", .source = TaskSource::claude, .title = "", .projectPath = "",
                    .projectName = "", .status = TaskStatus::running, .origin = TaskOrigin::desktop,
                    .controllable = false, .startedAt = "t", .updatedAt = "t"};
}
ConnectorInfo fullConnector() {
  return ConnectorInfo{.kind = ConnectorKind::acp, .connectorId = "gemini", .displayName = "Gemini", .available = true,
                       .enabled = true, .status = ConnectorInfo::Status::degraded, .taskCount = 3, .lastError = "slow",
                       .canStartTask = true,
                       .models = std::vector<ModelOption>{ModelOption{.id = "m/1", .displayName = "M",
                                                                      .efforts = std::vector<std::string>{"low", "high"},
                                                                      .defaultEffort = "low"}},
                       .canAutoApprove = true, .canDeleteTasks = false};
}
// The second connector sets only a few members, so the list covers a full entry and a sparse one
// whose other members keep their defaults.
AgentInfo fullAgent() {
  return AgentInfo{.agentId = "agent-1", .name = "Laptop", .platform = AgentPlatform(AgentPlatform::linux),
                   .online = true, .lastSeenAt = "2026-12-17T10:00:00Z", .appVersion = "0.1.0",
                   .connectors = {fullConnector(), ConnectorInfo{.kind = ConnectorKind::codex, .displayName = "Codex",
                                                                 .status = ConnectorInfo::Status::ok}},
                   .projectsRoot = "/home/u/Projects", .worktrees = true,
                   .capabilities = HostCapabilities{.remoteControl = true, .previews = false, .fetchFile = true,
                                                    .fetchChanges = true},
                   .workspace = true, .canRemoveProjects = true, .canRestartConnectors = true,
                   .canChooseProjectParent = true};
}
// A failed result, so error and diagnosis have something to carry; samples() adds a successful one
// without them.
CommandResult fullResult() {
  return CommandResult{.commandId = "c1", .ok = false, .error = "no", .taskId = "codex:t1",
                       .finishedAt = "2026-12-17T10:00:00Z", .systemPermission = fullNotice(), .artifactId = "a1",
                       .diagnosis = fullDiagnosis()};
}
TaskMessages fullPage() {
  return TaskMessages{
      .taskId = "codex:t1", .agentId = "agent-1",
      .messages = {Message{.id = "m1", .role = Message::Role::tool, .text = "ran", .createdAt = "2026-12-17T10:00:00Z",
                           .attachments = std::vector<MessageAttachment>{MessageAttachment{
                               .artifactId = "a1", .contentType = "image/png", .size = 10, .width = 4, .height = 3}},
                           .files = std::vector<MessageFileRef>{MessageFileRef{
                               .path = "/p/f.txt", .name = "f.txt", .contentType = "text/plain", .size = 5,
                               .artifactId = "a2"}}}},
      .hasMore = true, .fetchedAt = "2026-12-17T10:00:00Z"};
}
// Puts the builders above into one record, with a full task and a least one side by side.
// Event::makeSnapshot wraps it again, so these records are also checked inside an event.
Snapshot fullSnapshot() {
  return Snapshot{.agents = {fullAgent()}, .tasks = {fullTask(), leastTask()},
                  .projects = {Project{.agentId = "agent-1", .path = "/p", .name = "p", .lastUsedAt = "t",
                                       .pinned = true, .autoApprove = true}},
                  .recentResults = {fullResult()}, .recentMessages = {fullPage()}, .seq = 7, .generatedAt = "t"};
}
Notify fullNotify() { return Notify::approval("codex:t1", "r1", "Approve?", "rm -rf build", "Codex"); }

// The sealed members share this one text. Nothing is sealed or opened in these schema tests, so no
// key is needed.
Sealed blob() { return Sealed{"AAECAwQFBgcICQoLDA0ODw"}; }
// Agent b carries no sealed part, unlike agent a, so both forms of that optional member are
// written.
SealedSnapshot sealedSnapshot() {
  return SealedSnapshot{
      .agents = {SealedAgent{.agentId = "a", .online = true, .lastSeenAt = "t", .sealed = blob()},
                 SealedAgent{.agentId = "b", .online = false, .lastSeenAt = "t"}},
      .tasks = {SealedTask{.id = "codex:t", .agentId = "a", .updatedAt = "t", .sealed = blob()}},
      .projects = {SealedProjects{.agentId = "a", .sealed = blob()}},
      .recentResults = {SealedResult{.commandId = "c", .finishedAt = "t", .sealed = blob(), .error = "e"}},
      .recentMessages = {SealedMessages{.taskId = "codex:t", .agentId = "a", .fetchedAt = "t", .sealed = blob()}},
      .seq = 3, .generatedAt = "t"};
}

// def names a definition, for the schema check and as the key into decoders(); text is the encoded
// record.
struct Sample {
  std::string def;
  std::string text;
};

// Encodes at once, so the record can be a temporary and the list holds plain text.
template <class T>
Sample sample(std::string def, const T& record) {
  return {std::move(def), ProtocolJSON::encode(record)};
}

// The input of the whole check. Several records appear twice, once full and once sparse, so
// optional members are tested both set and left out. A new def here also needs an entry in
// decoders(), or the refusal test stops at the first refused variant of it.
std::vector<Sample> samples() {
  const std::string at = "2026-12-17T10:00:00Z";
  std::vector<Sample> out{
      sample("Artifact", fullArtifact()),
      sample("Artifact", Artifact{.id = "a", .kind = ArtifactKind::link, .title = "", .createdAt = at}),
      sample("SystemPermissionNotice", fullNotice()),
      sample("FailureDiagnosis", fullDiagnosis()),
      sample("FailureDiagnosis", FailureDiagnosis{.kind = FailureDiagnosis::Kind::fromRawValue("somethingNew")}),
      sample("PendingRequest", fullRequest()),
      sample("TaskRecord", fullTask()),
      sample("TaskRecord", fullTask(TaskSource::codex)),
      sample("TaskRecord", leastTask()),
      sample("ConnectorInfo", fullConnector()),
      sample("AgentInfo", fullAgent()),
      sample("CommandResult", fullResult()),
      sample("CommandResult", CommandResult{.commandId = "c", .ok = true, .finishedAt = at}),
      sample("TaskMessages", fullPage()),
      sample("Snapshot", fullSnapshot()),
      sample("Notify", fullNotify()),
      sample("Notify", Notify::done("codex:t1", "Done", "ok")),
      sample("Event", Event::makeSnapshot(fullSnapshot())),
      sample("Event", Event::makeTaskUpdated(fullTask())),
      sample("Event", Event::makeTaskRemoved("codex:t1")),
      sample("Event", Event::makeCommandResult(fullResult())),
      sample("Event", Event::makeNotify(fullNotify())),
      sample("Event", Event::makeTaskMessages(fullPage())),
      sample("SealedCommand", SealedCommand{.id = "c1", .agentId = "a", .createdAt = at, .sealed = blob()}),
      sample("SealedEvent", SealedEvent{.kind = Event::Kind::snapshot, .snapshot = sealedSnapshot()}),
      sample("SealedEvent", SealedEvent{.kind = Event::Kind::taskUpdated,
                                        .task = SealedTask{.id = "codex:t", .agentId = "a", .updatedAt = at, .sealed = blob()}}),
      sample("SealedEvent", SealedEvent{.kind = Event::Kind::taskRemoved, .taskId = "codex:t"}),
      sample("SealedEvent", SealedEvent{.kind = Event::Kind::commandResult,
                                        .commandResult = SealedResult{.commandId = "c", .finishedAt = at, .sealed = blob()}}),
      sample("SealedEvent", SealedEvent{.kind = Event::Kind::notify,
                                        .notify = SealedNotify{.taskId = "codex:t", .agentId = "a",
                                                               .category = Notify::Category::taskApproval,
                                                               .requestId = "r", .sealed = blob()}}),
      sample("SealedEvent", SealedEvent{.kind = Event::Kind::taskMessages,
                                        .taskMessages = SealedMessages{.taskId = "codex:t", .agentId = "a",
                                                                       .fetchedAt = at, .sealed = blob()}}),
  };
  // Wraps a payload as a Command with the same time, command id and agent each time, so these
  // samples differ in their payload only. It is generic because each payload has its own type, and
  // it appends to out by reference.
  const auto command = [&](auto payload) {
    out.push_back(sample("Command", Command::make(std::move(payload), at, "cmd-1", "agent-1")));
  };
  // Starting a task is covered twice: here for acp with a connectorId and a new project, and next
  // for codex with a worktree.
  command(CommandStartTask{.source = TaskSource::acp, .projectPath = "/p", .prompt = "go", .newProject = "new",
                           .attachments = std::vector<MessageAttachment>{MessageAttachment{
                               .artifactId = "a1", .contentType = "image/png", .size = 10, .width = 1, .height = 1}},
                           .connectorId = "gemini", .model = "m", .effort = "low", .autoApprove = true,
                           .newProjectParent = "/home/u"});
  command(CommandStartTask{.source = TaskSource::codex, .projectPath = "/p", .prompt = "go", .worktree = true});
  // This attachment leaves out width and height, which the one above sets.
  command(CommandFollowUp{.taskId = "codex:t1", .prompt = "more",
                          .attachments = std::vector<MessageAttachment>{MessageAttachment{
                              .artifactId = "a1", .contentType = "image/png", .size = 10}},
                          .model = "m", .effort = "x", .autoApprove = false});
  // answers maps a question id to a list of texts, here two for q1.
  command(CommandApprove{.taskId = "codex:t1", .requestId = "r1", .decision = CommandApprove::Decision::allow,
                         .answers = std::map<std::string, std::vector<std::string>>{{"q1", {"A", "B"}}}});
  command(CommandInterrupt{.taskId = "codex:t1"});
  // The same payload comes with a connectorId for acp and then without one for pi.
  command(CommandSetConnectorEnabled{.connector = ConnectorKind::acp, .enabled = false, .connectorId = "gemini"});
  command(CommandSetConnectorEnabled{.connector = ConnectorKind::pi, .enabled = true});
  command(CommandFetchMessages{.taskId = "codex:t1", .limit = 20});
  command(CommandFetchFile{.taskId = "codex:t1", .messageId = "m1", .path = "/p/f.txt"});
  command(CommandFetchChanges{.taskId = "codex:t1"});
  command(CommandRemoteControl{.enabled = true});
  command(CommandMergeWorktree{.taskId = "codex:t1"});
  command(CommandDeleteTask{.taskId = "codex:t1"});
  command(CommandRemoveProject{.projectPath = "/p"});
  command(CommandRestartConnector{.connector = ConnectorKind::acp, .connectorId = "gemini"});

  // The workspace, the terminals and the working changes.
  namespace Request = WorkspaceRequest;
  // Used on its own, as the current member of a failure and as the expect member of a write, so
  // the nested forms are checked with the same values.
  const WorkspaceFileStamp stamp{.mtimeMs = 1797501600000, .size = 12};
  out.push_back(sample("Workspace.FileStamp", stamp));
  out.push_back(sample("Workspace.Failure", WorkspaceFailure{.code = WorkspaceFailure::Code::conflict, .detail = "d", .current = stamp}));
  // WorkspaceReply::failure gives finished text, so it is stored as it is; passing it through
  // sample() would encode it a second time.
  out.push_back({"Workspace.FailureReply", WorkspaceReply::failure({.code = WorkspaceFailure::Code::locked})});
  out.push_back(sample("Workspace.Status",
                       WorkspaceStatus{.features = std::vector<std::string>{"files", "terminal", "screen", "pointer"},
                                       .armed = true, .armedUntil = 1797501600000, .home = "/home/u", .platform = "linux",
                                       .accessibility = true, .screenCapture = true, .secureInput = false,
                                       .streaming = false, .frontmost = "Terminal",
                                       .displays = std::vector<WorkspaceStatus::Display>{
                                           {.id = 1, .x = 0, .y = 0, .width = 1280, .height = 720}}}));
  // A status with nothing set has to pass too.
  out.push_back(sample("Workspace.Status", WorkspaceStatus{}));
  // The entry README.md sets size, git and the flags, while src leaves them out, so one listing
  // covers both forms.
  out.push_back(sample("Workspace.Listing",
                       WorkspaceListing{.path = "/home/u/demo",
                                        .entries = {WorkspaceEntry{.name = "README.md", .kind = WorkspaceEntry::Kind::file,
                                                                   .link = false, .size = 12, .mtimeMs = 1797501600000,
                                                                   .hidden = false, .git = "M", .undecodable = false},
                                                    WorkspaceEntry{.name = "src", .kind = WorkspaceEntry::Kind::dir, .mtimeMs = 1}},
                                        .truncated = true, .repoRoot = "/home/u/demo"}));
  out.push_back(sample("Workspace.FileHeader", WorkspaceFileHeader{.size = 5, .mtimeMs = 1, .contentType = "text/plain"}));
  out.push_back(sample("Workspace.ReadEnd", WorkspaceReadEnd{.size = 5}));
  out.push_back(sample("Workspace.List", Request::List{.path = "/home/u", .hidden = true}));
  out.push_back(sample("Workspace.Target", Request::Target{.path = "/home/u/a.txt"}));
  out.push_back(sample("Workspace.Write", Request::Write{.path = "/home/u/a.txt", .content = "aGk", .expect = stamp}));
  out.push_back(sample("Workspace.Rename", Request::Rename{.from = "/home/u/a", .to = "/home/u/b"}));
  out.push_back(sample("Workspace.UploadBegin", Request::UploadBegin{.dir = "/home/u", .name = "a.bin", .size = 3}));
  out.push_back(sample("Workspace.UploadChunk", Request::UploadChunk{.uploadId = "u1", .offset = 0, .bytes = "aGk"}));
  out.push_back(sample("Workspace.UploadCommit", Request::UploadCommit{.uploadId = "u1"}));
  out.push_back(sample("Workspace.Arm", Request::Arm{.on = true}));
  out.push_back(sample("Workspace.UploadStarted", WorkspaceUploadStarted{.uploadId = "u1"}));
  out.push_back(sample("Workspace.UploadProgress", WorkspaceUploadProgress{.received = 3}));
  out.push_back(sample("Workspace.Committed", WorkspaceCommitted{.path = "/home/u/a.bin"}));
  out.push_back(sample("Workspace.Empty", WorkspaceEmpty{}));
  out.push_back(sample("Terminal.Create", Request::TermCreate{.cwd = "/home/u", .cols = 80, .rows = 24}));
  out.push_back(sample("Terminal.Close", Request::TermClose{.id = "t1"}));
  out.push_back(sample("Terminal.Created", TerminalCreated{.id = "t1"}));
  const TerminalSessionInfo session{.id = "t1", .title = "bash", .cwd = "/home/u", .cols = 80, .rows = 24,
                                    .createdAt = 1797501600000, .exited = TerminalSessionInfo::Exit{.code = 130}};
  // The second session sets only its id, so its other members keep their defaults and no exit is
  // written.
  out.push_back(sample("Terminal.List", TerminalList{.sessions = {session, TerminalSessionInfo{.id = "t2"}}}));
  out.push_back(sample("WorkingChanges",
                       WorkingChanges::make("/home/u/demo", "main", at,
                                            {ChangedFile{.path = "b.txt", .oldPath = "a.txt", .status = ChangedFileStatus::renamed,
                                                         .added = 1, .removed = 0, .binary = false,
                                                         .patch = "@@ -1 +1 @@\n-a\n+b\n", .truncated = false},
                                             ChangedFile{.path = "new.txt", .status = ChangedFileStatus::untracked}},
                                            400, "main")));
  // An empty list of files is a valid record too, here with the second argument absent.
  out.push_back(sample("WorkingChanges", WorkingChanges::make("/home/u/demo", std::nullopt, at, {})));
  return out;
}

// Decodes `text` as the record `def` names; a refusal comes out as DecodingError.
using Decoder = std::function<void(std::string_view)>;
// Turns a record type into a function with a common signature, so that different types fit in one
// table. The decoded record is dropped; what matters is whether decoding throws.
template <class T>
Decoder decoder() {
  return [](std::string_view text) { (void)ProtocolJSON::decode<T>(text); };
}
const std::map<std::string, Decoder>& decoders() {
  // Built on the first call and kept until the program ends, so the returned reference and
  // iterators into the table stay valid. The keys must match the def names used in samples().
  static const std::map<std::string, Decoder> table{
      {"Artifact", decoder<Artifact>()},
      {"SystemPermissionNotice", decoder<SystemPermissionNotice>()},
      {"FailureDiagnosis", decoder<FailureDiagnosis>()},
      {"PendingRequest", decoder<PendingRequest>()},
      {"TaskRecord", decoder<TaskRecord>()},
      {"ConnectorInfo", decoder<ConnectorInfo>()},
      {"AgentInfo", decoder<AgentInfo>()},
      {"CommandResult", decoder<CommandResult>()},
      {"TaskMessages", decoder<TaskMessages>()},
      {"Snapshot", decoder<Snapshot>()},
      {"Notify", decoder<Notify>()},
      {"Event", decoder<Event>()},
      {"Command", decoder<Command>()},
      {"SealedCommand", decoder<SealedCommand>()},
      {"SealedEvent", decoder<SealedEvent>()},
      {"Workspace.FileStamp", decoder<WorkspaceFileStamp>()},
      {"Workspace.Failure", decoder<WorkspaceFailure>()},
      {"Workspace.FailureReply",
       [](std::string_view text) {
         // The reply holds the record under the key failure, so the whole text cannot be decoded
         // as a WorkspaceFailure. The parsed value is kept in a variable so that it outlives the
         // reader working on it.
         const auto value = ProtocolJSON::parse(text);
         (void)WorkspaceFailure::fromJSON(JSONReader(value).member("failure"));
       }},
      {"Workspace.Status", decoder<WorkspaceStatus>()},
      {"Workspace.Listing", decoder<WorkspaceListing>()},
      {"Workspace.FileHeader", decoder<WorkspaceFileHeader>()},
      {"Workspace.ReadEnd", decoder<WorkspaceReadEnd>()},
      {"Workspace.List", decoder<WorkspaceRequest::List>()},
      {"Workspace.Target", decoder<WorkspaceRequest::Target>()},
      {"Workspace.Write", decoder<WorkspaceRequest::Write>()},
      {"Workspace.Rename", decoder<WorkspaceRequest::Rename>()},
      {"Workspace.UploadBegin", decoder<WorkspaceRequest::UploadBegin>()},
      {"Workspace.UploadChunk", decoder<WorkspaceRequest::UploadChunk>()},
      {"Workspace.UploadCommit", decoder<WorkspaceRequest::UploadCommit>()},
      {"Workspace.Arm", decoder<WorkspaceRequest::Arm>()},
      {"Workspace.UploadStarted", decoder<WorkspaceUploadStarted>()},
      {"Workspace.UploadProgress", decoder<WorkspaceUploadProgress>()},
      {"Workspace.Committed", decoder<WorkspaceCommitted>()},
      {"Workspace.Empty", decoder<WorkspaceEmpty>()},
      {"Terminal.Create", decoder<WorkspaceRequest::TermCreate>()},
      {"Terminal.Close", decoder<WorkspaceRequest::TermClose>()},
      {"Terminal.Created", decoder<TerminalCreated>()},
      {"Terminal.List", decoder<TerminalList>()},
      {"WorkingChanges", decoder<WorkingChanges>()},
  };
  return table;
}

// Keeps the order of allCases, which matters because EnumerationsListOurRawValues compares whole
// lists.
template <class E>
std::vector<std::string> rawValues() {
  std::vector<std::string> out;
  for (const E value : allCases<E>()) out.emplace_back(toRawValue(value));
  return out;
}

// Runs the schema check anew for each test, since the framework makes a fixture object per test,
// and leaves the answer in out_. SetUp writes the samples to a file, a node script checks them
// against the schema and writes its findings to a second file, and each test reads one part of
// those: invalid, refused or enums.
class WireSchemaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = ajvRoot();
    // GTEST_SKIP returns from SetUp, and the test body does not run. dir_ is still empty then,
    // which TearDown checks.
    if (!root_) GTEST_SKIP() << "ajv is not installed in the test peers' cache (scripts/setup installs it)";
    // The process id keeps test programs that run at the same time out of each other's files.
    dir_ = fs::temp_directory_path() / ("mobrel-schema-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    boost::json::array list;
    // The record travels as a string inside the list, not as nested JSON, so the script is given
    // the exact text that the encoder wrote.
    for (const auto& s : samples()) list.push_back(boost::json::object{{"def", s.def}, {"text", s.text}});
    // The stream is a temporary and closes at the end of this statement, so its content is written
    // out before node starts.
    std::ofstream(dir_ / "samples.json") << boost::json::serialize(list);
    // The script is given four paths in this order: the node_modules folder, the schema, the
    // samples to read and the result to write.
    const int status = run({"node", (sourceRoot() / "testing/schema/check_wire_schema.mjs").string(),
                            (*root_ / "node_modules").string(), (sourceRoot() / "docs/schema/wire.schema.json").string(),
                            (dir_ / "samples.json").string(), (dir_ / "out.json").string()});
    // A fatal failure in SetUp keeps the test body from running, so no test reads an out_ that was
    // not filled. The -1 for a program that could not be started ends here as well.
    ASSERT_EQ(status, 0) << "the schema check did not run";
    std::ifstream in(dir_ / "out.json");
    std::stringstream text;
    text << in.rdbuf();
    // Text that is not JSON, or JSON that is not an object, throws here and fails the test.
    out_ = boost::json::parse(text.str()).as_object();
  }
  // Runs after a skipped or failed SetUp too. remove_all is given an error code, so a file system
  // error is stored there instead of being thrown, and leftover files do not fail a test.
  void TearDown() override {
    std::error_code ignored;
    if (!dir_.empty()) fs::remove_all(dir_, ignored);
  }

  std::optional<fs::path> root_;
  fs::path dir_;
  // The script's answer. invalid lists samples that the schema turned down, refused lists changed
  // samples that it turned down, and enums maps the name of an enumeration to its values.
  boost::json::object out_;
};

TEST_F(WireSchemaTest, EveryEncodedRecordPassesTheSchema) {
  // An empty list passes. Otherwise each entry gives its own failure with the errors and the text,
  // so one run shows them all.
  for (const auto& bad : out_.at("invalid").as_array()) {
    ADD_FAILURE() << bad.at("def").as_string() << ": " << bad.at("errors").as_string() << "\n  " << bad.at("text").as_string();
  }
}

TEST_F(WireSchemaTest, WhatTheSchemaRefusesTheDecodersRefuse) {
  const auto& refused = out_.at("refused").as_array();
  // The loop below would pass on an empty list, so the number of variants has a floor.
  ASSERT_GT(refused.size(), 500u) << "the schema refused too few variants to mean anything";
  for (const auto& v : refused) {
    const std::string def(v.at("def").as_string());
    // Both calls to decoders() return the same static map, which makes the comparison of this
    // iterator with end() valid.
    const auto found = decoders().find(def);
    ASSERT_NE(found, decoders().end()) << "no decoder for " << def;
    const std::string text(v.at("text").as_string());
    // Only a DecodingError counts as a refusal. Another type of exception leaves the test and
    // fails it. A decoder that returns normally reaches ADD_FAILURE, which names the change made
    // to the sample, and the loop goes on with the next variant.
    try {
      found->second(text);
      ADD_FAILURE() << def << " decoded what the schema refuses (" << v.at("change").as_string() << "):\n  " << text;
    } catch (const DecodingError&) {
    }
  }
}

TEST_F(WireSchemaTest, EnumerationsListOurRawValues) {
  // The keys must be the names that the script uses in enums, and the lists come straight from the
  // C++ types, so a value added to one of these types fails until the schema has it too.
  const std::map<std::string, std::vector<std::string>> ours{
      {"TaskStatus", rawValues<TaskStatus>()},
      {"TaskSource", rawValues<TaskSource>()},
      {"ConnectorKind", rawValues<ConnectorKind>()},
      {"TaskOrigin", rawValues<TaskOrigin>()},
      {"PendingRequest.Kind", rawValues<PendingRequest::Kind>()},
      {"ArtifactKind", rawValues<ArtifactKind>()},
      {"Message.Role", rawValues<Message::Role>()},
      {"Notify.Category", rawValues<Notify::Category>()},
      {"Event.Kind", rawValues<EventKind>()},
      {"Command.Kind", rawValues<CommandKind>()},
      {"Command.Approve.Decision", rawValues<CommandApprove::Decision>()},
      {"ConnectorInfo.Status", rawValues<ConnectorInfo::Status>()},
      {"ChangedFile.Status", rawValues<ChangedFileStatus>()},
  };
  const auto& enums = out_.at("enums").as_object();
  // The loop looks up our names only, so an enumeration that only the schema has would go
  // unnoticed without this count. A mismatch does not stop the test, and the loop can still name
  // one that the schema lacks.
  EXPECT_EQ(enums.size(), ours.size());
  for (const auto& [name, values] : ours) {
    // Checked first because at() below throws for a name that is not there, and the message with
    // the name would be lost.
    ASSERT_TRUE(enums.contains(name)) << name;
    std::vector<std::string> theirs;
    for (const auto& v : enums.at(name).as_array()) theirs.emplace_back(v.as_string());
    // The lists are compared element by element, so the same values in another order fail as well.
    EXPECT_EQ(theirs, values) << name;
  }
}

}  // namespace
}  // namespace mobrel::protocol
