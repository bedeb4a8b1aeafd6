// Follow-ups, queued turns and resume; forgetting a session; Claude Code hook events.
#include "connectors/claude/claude_connector.hpp"

#include "MobrelConnectorKit/store/task_context_registry.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "connectors/claude/claude_connector_internal.hpp"
#include "connectors/claude/claude_support.hpp"

#include <spdlog/spdlog.h>

#include <filesystem>

namespace mobrel::connectors::claude {

using kit::Awaitable;
using kit::ConnectorError;
using kit::ConnectorOutcome;
using kit::JSONValue;
using kit::LocalHookServer;
using protocol::TaskStatus;
namespace unicode = protocol::unicode;
namespace fs = std::filesystem;

namespace {

// The working folder a transcript names: its first line with a "cwd" that is a directory.
std::optional<std::string> transcriptFolder(const fs::path& projects, const std::string& sessionID) {
  // A missing or unreadable projects folder ends in no result rather than an exception, because
  // the filesystem calls here report through this error code.
  std::error_code error;
  if (!fs::is_directory(projects, error)) return std::nullopt;
  for (const auto& folder : fs::directory_iterator(projects, error)) {
    if (!folder.is_directory(error)) continue;
    const auto file = folder.path() / (sessionID + ".jsonl");
    // "First line" means first within the last 256 KiB. A line that is no valid JSON, such as one
    // cut at the start of that window, throws and is passed over by the empty catch.
    auto tail = readTranscriptTail(file, projects, 256 * 1024);
    if (!tail) continue;
    std::size_t start = 0;
    while (start < tail->size()) {
      // The last line may lack a newline. For "a\nb" the lines end at 1 and 3, and the next start,
      // 4, is past the size 3 and stops the loop.
      std::size_t end = tail->find('\n', start);
      if (end == std::string::npos) end = tail->size();
      try {
        JSONValue line = JSONValue::parse(std::string_view(*tail).substr(start, end - start));
        // The folder must be absolute and still exist on disk, since claude is started in it. A
        // cwd that fails this doesn't end the search: later lines and the other project folders
        // are still tried.
        if (const JSONValue* cwd = line["cwd"]; cwd != nullptr && cwd->stringValue() != nullptr &&
                                                fs::path(*cwd->stringValue()).is_absolute() &&
                                                fs::is_directory(*cwd->stringValue(), error)) {
          return *cwd->stringValue();
        }
      } catch (const std::exception&) {
      }
      start = end + 1;
    }
  }
  return std::nullopt;
}


}  // namespace

// A follow-up takes one of three routes, tried in this order: it answers a question the session is
// holding, it queues behind a process that is starting or running, or it resumes the session in a
// new process.
Awaitable<ConnectorOutcome> ClaudeConnector::followUpBody(std::string taskId, std::string prompt, kit::LocalImages images,
                                                          kit::ModelSelection selection) {
  const std::string sessionID = claudeSessionID(taskId);
  // The id goes onto claude's command line: only a session id of Claude's own form passes.
  if (!isClaudeSessionUUID(sessionID)) throw ConnectorError("会话 id 不合法");
  // Awaited before the table lookup below, because other work may change sessions_ while this
  // coroutine is suspended and an iterator taken earlier could be stale.
  co_await refreshSupportedEfforts();
  std::optional<std::string> model;
  std::optional<std::string> effort;
  auto found = sessions_.find(sessionID);
  if (selection.isChoice()) {
    std::optional<ClaudeSessionChoice> choice;
    if (found != sessions_.end()) choice = ClaudeSessionChoice{found->second.chosenModel, found->second.model, found->second.chosenEffort};
    // The model list is handed over only once the supported efforts are known; until then
    // validation gets an empty list.
    const auto chosen = validateClaudeSelection(selection.model, selection.effort, choice,
                                                supportedEfforts_ ? modelList() : std::vector<protocol::ModelOption>{});
    found = sessions_.find(sessionID);
    if (found != sessions_.end()) {
      // Remembered on the session, so that a later follow-up without a choice of its own runs with
      // the same model and effort.
      found->second.chosenModel = chosen.model;
      found->second.chosenEffort = chosen.effort;
    }
    model = chosen.model;
    effort = chosen.effort;
  } else if (found != sessions_.end()) {
    // For a session missing from the table both values stay empty, and resumeSession then passes
    // neither --model nor --effort.
    model = found->second.chosenModel;
    effort = found->second.chosenEffort;
  }
  // While a question is held, the prompt text is taken as its answer and given to every part of
  // the question, not sent as a new turn. A blank reply is no answer and drops to the routes
  // below.
  for (const auto& [key, question] : questionHolds_) {
    if (question.sessionID != sessionID) continue;
    if (!images.empty()) throw ConnectorError("Claude 正在等你回答问题，先回答再发图");
    const std::string reply = unicode::trimmed(prompt);
    if (reply.empty()) break;
    // Copied because key refers into questionHolds_, and would dangle if delivering the decision
    // erased that entry.
    const std::string requestKey = key;
    const auto decision = ClaudePermissionDecision::allow(question.asked.updatedInput(question.asked.sameAnswerForAll(reply)));
    if (deliverDecision(requestKey, sessionID, decision)) {
      // The last field of the outcome is false only here, when the answered question belongs to a
      // session this connector neither launches nor runs. If the decision can't be delivered, the
      // prompt goes on as an ordinary turn.
      const bool owned = launching_.contains(sessionID) || ownProcesses_.contains(sessionID);
      co_return ConnectorOutcome{sessionID, true, owned};
    }
    break;
  }
  QueuedTurn turn{prompt, loadClaudePromptImages(prompt, images), !images.empty(), model, effort};
  // A session gets no second process while one is starting or registered: the turn waits in
  // queued_ and the caller gets its outcome at once.
  if (launching_.contains(sessionID) || ownProcesses_.contains(sessionID)) {
    queued_[sessionID].push_back(std::move(turn));
    co_return ConnectorOutcome{sessionID, true, true};
  }
  // claude may carry on under a different session id, so the outcome names the returned id and not
  // the one asked for.
  const std::string continued = co_await resumeSession(sessionID, std::move(turn));
  publish(true);
  co_return ConnectorOutcome{continued, true, true};
}

// Finds the folder, starts claude with --resume, then brings the table in line with the id the
// process reports: the same id updates the row, a new id replaces it.
Awaitable<std::string> ClaudeConnector::resumeSession(std::string sessionID, QueuedTurn turn) {
  std::string folder;
  // The table's folder wins. The transcripts are searched only for a session the table doesn't
  // know, and a known session with an empty folder is refused below.
  if (auto found = sessions_.find(sessionID); found != sessions_.end()) {
    folder = found->second.projectPath;
  } else if (auto named = co_await options_.blocking->run(
                 [projects = projectsDirectory(), sessionID] { return transcriptFolder(projects, sessionID); })) {
    folder = *named;  // a walk of the projects folder: on the blocking pool
  }
  // Never the agent's own working directory: a session whose folder is unknown is refused.
  if (folder.empty()) throw ConnectorError("找不到这个会话的项目目录，不能继续");
  // Entered before the waits that follow, so a follow-up arriving while claude starts is queued
  // instead of launching a second process.
  launching_.insert(sessionID);
  struct Leave {
    std::set<std::string>& launching;
    std::string id;
    // Runs on return and on any exception alike; a failed launch would otherwise leave the id
    // marked, and later follow-ups would queue behind nothing.
    ~Leave() { launching.erase(id); }
  } leave{launching_, sessionID};
  auto injection = co_await kit::AgentToolsInjection::prepare(options_.tools ? options_.tools() : std::nullopt,
                                                              options_.registry, taskId(sessionID));
  // The id is joined to the option with "=", so the two travel as a single argument.
  std::vector<std::string> arguments = {"-p", "--resume=" + sessionID};
  if (turn.model) arguments.insert(arguments.end(), {"--model", *turn.model});
  if (turn.effort) arguments.insert(arguments.end(), {"--effort", *turn.effort});
  arguments.insert(arguments.end(), {"--input-format", "stream-json", "--permission-prompt-tool", "stdio", "--output-format",
                                     "stream-json", "--verbose"});
  const auto extra = injection ? injection->environment() : std::map<std::string, std::string>{};
  // Tool arguments go after "-p" and the resume argument.
  Launched launched = co_await launchClaude(std::move(arguments), folder, extra, turn.input, injection);
  const std::string continued = launched.sessionID;
  if (continued == sessionID) {
    // The new process may already have asked something before this code runs again. The pending
    // request is the new process's own if its hold came over a control channel and that channel is
    // the one now registered for the session.
    bool questionOfNewProcess = false;
    if (auto found = sessions_.find(sessionID); found != sessions_.end() && found->second.pendingRequest) {
      auto hold = holds_.find(found->second.pendingRequest->id);
      auto control = controls_.find(sessionID);
      questionOfNewProcess = hold != holds_.end() && hold->second.channel == PendingHold::Channel::control &&
                             control != controls_.end() && hold->second.control == control->second;
    }
    upsertSession(ClaudeHookEvent::synthetic(ClaudeHookEvent::Kind::userPromptSubmit, sessionID, folder),
                  [questionOfNewProcess](Session& session, const ClaudeHookEvent&) {
                    // Such a question must keep its waiting status; setting running here would
                    // hide it from the user.
                    if (questionOfNewProcess) return;
                    session.status = TaskStatus::running;
                    session.failureDiagnosis.reset();
                  });
  } else {
    Session record = newSession(continued, folder, protocol::TaskOrigin::watch);
    // A request may have arrived under the new id already. Its status and request are carried into
    // the fresh record, which would otherwise overwrite them.
    if (auto existing = sessions_.find(continued); existing != sessions_.end() && existing->second.pendingRequest) {
      record.status = existing->second.status;
      record.pendingRequest = existing->second.pendingRequest;
    }
    applyPromptTitle(record, turn.prompt, turn.hasImages);
    if (auto old = sessions_.find(sessionID); old != sessions_.end()) {
      record.model = old->second.model;
      record.chosenModel = old->second.chosenModel;
      record.chosenEffort = old->second.chosenEffort;
    }
    sessions_[continued] = std::move(record);
    if (auto old = sessions_.find(sessionID); old != sessions_.end()) {
      // Copied first, since the erase destroys the row that releaseHold still needs to read.
      const Session removed = old->second;
      sessions_.erase(old);
      releaseHold(removed);
    }
    // From now on hookBody drops events that carry the old id, so late ones can't bring the
    // replaced row back.
    superseded_.insert(sessionID);
  }
  launched.gate->resumeReturning();
  publish(true);
  // The injection was prepared under the old task id; binding its token again ties it to the
  // session that really continues.
  if (injection && options_.registry) (void)co_await options_.registry->bind(injection->token, taskId(continued));
  co_return continued;
}

// Removes the queued turns, the row and its hold. A process that is still running keeps its entry
// in ownProcesses_; only a finished one is erased.
Awaitable<void> ClaudeConnector::forgetBody(std::string taskId) {
  const std::string sessionID = claudeSessionID(taskId);
  queued_.erase(sessionID);
  if (auto found = sessions_.find(sessionID); found != sessions_.end()) {
    const Session removed = found->second;
    sessions_.erase(found);
    releaseHold(removed);
  }
  if (auto process = ownProcesses_.find(sessionID); process != ownProcesses_.end() && !process->second->running()) {
    ownProcesses_.erase(process);
  }
  // Without this mark, a later hook event such as a submitted prompt could enter the forgotten
  // session again.
  superseded_.insert(sessionID);
  publish(true);
  co_return;
}

// ---- hook events ----

Awaitable<LocalHookServer::Reply> ClaudeConnector::handleHookEvent(LocalHookServer::Request request) {
  // A Reply has no empty state, so it travels off the strand inside an optional.
  auto body = [self = shared_from_this(), request = std::move(request)]() mutable -> Awaitable<std::optional<LocalHookServer::Reply>> {
    // The lambda holds a shared pointer, which keeps the connector alive until the event has been
    // handled on the strand.
    co_return co_await self->hookBody(std::move(request));
  };
  auto reply = co_await kit::onStrand(strand_, std::move(body));
  co_return std::move(*reply);
}

// Turns one hook event into a change of the session's row. Every kind is answered with an empty
// reply except a permission request, whose reply comes from holdHookRequest.
Awaitable<LocalHookServer::Reply> ClaudeConnector::hookBody(LocalHookServer::Request request) {
  const auto empty = LocalHookServer::Reply::now(LocalHookServer::Response::noContent());
  auto event = ClaudeHookEvent::decodeJSON(request.body);
  // Sessions the desktop application has archived stay out of the table.
  if (!event || event->sessionID.empty() || superseded_.contains(event->sessionID) ||
      desktopArchived_.contains(event->sessionID) || shutDown_) {
    co_return empty;
  }
  using Kind = ClaudeHookEvent::Kind;
  switch (event->kind) {
    case Kind::sessionStart: {
      auto found = sessions_.find(event->sessionID);
      // A start alone adds no row; it only refreshes the transcript path and folder of a session
      // already in the table.
      if (found == sessions_.end()) co_return empty;
      if (event->transcriptPath && !event->transcriptPath->empty()) found->second.transcriptPath = event->transcriptPath;
      if (!event->cwd.empty() && event->cwd != found->second.projectPath) {
        upsertSession(*event, [](Session& session, const ClaudeHookEvent& e) { session.projectPath = e.cwd; });
        publish(true);
      }
      co_return empty;
    }
    case Kind::userPromptSubmit:
      upsertSession(*event, [](Session& session, const ClaudeHookEvent& e) {
        session.status = TaskStatus::running;
        session.pendingRequest.reset();
        session.failureDiagnosis.reset();
        // The prompt names the session only while the title is a placeholder, so a second prompt
        // doesn't rename it. A prompt that is blank once its tagged sections are removed leaves
        // the placeholder for the next one.
        if (session.titleSource == TitleSource::placeholder && e.prompt) {
          std::string cleaned = unicode::trimmed(removeClaudeTaggedSections(*e.prompt));
          if (!cleaned.empty()) {
            session.title = unicode::prefixCharacters(cleaned, 80);
            session.titleSource = TitleSource::prompt;
          }
        }
      });
      break;
    case Kind::permissionRequest:
      co_return co_await holdHookRequest(*event);
    case Kind::notification:
      if (event->notificationType != "idle_prompt" && event->notificationType != "agent_needs_input") co_return empty;
      // pendingRequest is left alone here; endSession uses it to tell an open question from a
      // plain idle prompt.
      upsertSession(*event, [](Session& session, const ClaudeHookEvent&) {
        session.status = TaskStatus::waitingInput;
        session.failureDiagnosis.reset();
      });
      break;
    case Kind::stop: {
      std::optional<std::string> family;
      std::optional<std::string> transcriptText;
      if (event->transcriptPath && !event->transcriptPath->empty()) {
        // Only a regular file inside Claude's projects folder, and only its tail.
        if (auto tail = readTranscriptTail(*event->transcriptPath, projectsDirectory(), transcriptTailBytes)) {
          if (auto id = latestModelInTranscript(*tail)) {
            noteModel(*id);
            if (auto parsed = parseClaudeModelID(*id)) family = parsed->family;
          }
          transcriptText = claudeLastAssistantText(*tail);
        }
      }
      std::optional<std::string> text;
      // The hook's own message comes first and the transcript is the fallback; a message of mere
      // whitespace counts as absent.
      if (event->lastAssistantMessage && !unicode::trimmed(*event->lastAssistantMessage).empty()) {
        text = unicode::prefixCharacters(unicode::trimmed(*event->lastAssistantMessage), maxTextLength);
      } else if (transcriptText) {
        text = unicode::prefixCharacters(*transcriptText, maxTextLength);
      }
      upsertSession(*event, [&](Session& session, const ClaudeHookEvent&) {
        session.status = TaskStatus::completed;
        session.pendingRequest.reset();
        session.failureDiagnosis.reset();
        // With no text or model found, the values of the previous turn stay.
        if (text) session.lastMessage = text;
        if (family) session.model = family;
      });
      break;
    }
    case Kind::stopFailure:
      upsertSession(*event, [](Session& session, const ClaudeHookEvent& e) {
        // Saved before it is overwritten, because the diagnosis below depends on whether the
        // session had already failed.
        const TaskStatus before = session.status;
        session.status = TaskStatus::failed;
        session.pendingRequest.reset();
        const std::optional<std::string>& source =
            e.lastAssistantMessage ? e.lastAssistantMessage : (e.errorDetails ? e.errorDetails : e.error);
        if (source) {
          std::string trimmed = unicode::trimmed(*source);
          if (!trimmed.empty()) session.lastMessage = unicode::prefixCharacters(trimmed, maxTextLength);
        }
        auto diagnosis = classifyClaudeFailure(e.error, e.errorDetails);
        if (diagnosis) {
          // A failure that can't be classified keeps the earlier diagnosis if the session was
          // already failed, and clears it if the session came from another status.
          session.failureDiagnosis = diagnosis;
        } else if (before != TaskStatus::failed) {
          session.failureDiagnosis.reset();
        }
      });
      break;
    case Kind::sessionEnd:
      // endSession publishes by itself when it changes something, so this case skips the shared
      // publish below.
      endSession(*event);
      co_return empty;
  }
  publish(true);
  co_return empty;
}

// Settles a session whose claude has ended. Sessions being launched or run by this connector are
// left alone, as are those already in a final status.
void ClaudeConnector::endSession(const ClaudeHookEvent& event) {
  auto found = sessions_.find(event.sessionID);
  if (found == sessions_.end() || launching_.contains(event.sessionID) || ownProcesses_.contains(event.sessionID)) return;
  bool cutShort = false;
  switch (found->second.status) {
    case TaskStatus::running:
    case TaskStatus::waitingApproval: cutShort = true; break;
    // Waiting for input with a request open counts as interrupted; waiting without one means the
    // turn was over, so the session becomes completed.
    case TaskStatus::waitingInput: cutShort = found->second.pendingRequest.has_value(); break;
    default: return;
  }
  // Done while pendingRequest is still set on the row, before the update below clears it.
  releaseHold(found->second);
  upsertSession(event, [cutShort](Session& session, const ClaudeHookEvent&) {
    session.status = cutShort ? TaskStatus::interrupted : TaskStatus::completed;
    session.pendingRequest.reset();
    session.failureDiagnosis.reset();
  });
  publish(false);
}

}  // namespace mobrel::connectors::claude
