// Transcript pages for the phone: read, turned into messages, published as an event, and
// sent once more after pending image uploads.
#include "MobrelConnectorKit/dispatch/command_dispatcher.hpp"
#include "MobrelConnectorKit/dispatch/dispatcher_internal.hpp"
#include "MobrelConnectorKit/store/task_store.hpp"
#include "MobrelConnectorKit/agents/transcript_file_refs.hpp"
#include "MobrelProtocol/event.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "platform/log.hpp"

#include <algorithm>
#include <utility>

namespace mobrel::kit {

using namespace dispatcher;
using protocol::ConnectorKind;
using protocol::Message;

namespace {

// The phone's limit, at most a full page; a limit below one asks for one message, so a
// reader never sees a count it cannot serve.
int pageSizeFor(std::optional<std::int64_t> limit) {
  if (!limit) return CommandDispatcher::maxTranscriptPage;
  // The clamp runs on 64 bits before the cast, so a huge count cannot wrap while being narrowed to
  // int: 0 and -5 become 1, and 5000000000 becomes maxTranscriptPage.
  return static_cast<int>(std::clamp<std::int64_t>(*limit, 1, CommandDispatcher::maxTranscriptPage));
}

}  // namespace

// Publishes what can be shown at once, without waiting for uploads; a second page follows if
// images were left out. A reader error passes to the caller. taskId is a reference used after the
// awaits, so the caller must keep the string alive until the coroutine ends.
Awaitable<void> CommandDispatcher::readTranscript(const std::string& taskId, std::optional<std::int64_t> limit) {
  auto [reader, kind] = messageReader(taskId);
  const int pageSize = pageSizeFor(limit);
  auto page = co_await reader->readMessages(taskId, pageSize);
  auto loaded = co_await loadMessages(std::move(page.entries), taskId);
  publishMessages(taskId, std::move(loaded.messages), page.hasMore);
  if (loaded.imagesPending && attachments_) startResend(taskId, kind, reader, pageSize);
}

void CommandDispatcher::startResend(const std::string& taskId, ConnectorKind kind, std::shared_ptr<MessageReader> reader,
                                    int pageSize) {
  // The task holds the dispatcher weakly, so a long upload does not keep it alive; the attachment
  // service and the reader are captured on their own because they are used without it.
  auto resend = [weak = weak_from_this(), attachments = attachments_, taskId, kind, reader = std::move(reader),
                 pageSize]() -> Awaitable<void> {
    // The drain must end before the transcript is read again, or the same images would still be
    // queued and left out.
    co_await attachments->drain();
    if (auto self = weak.lock()) co_await self->fetchMessages(taskId, kind, reader, pageSize);
  };
  spawnTask(strand_, std::move(resend));
}

// Entries, messages and flags are matched by index, so nothing may be dropped or reordered before
// the last loop.
Awaitable<CommandDispatcher::LoadedMessages> CommandDispatcher::loadMessages(std::vector<TranscriptEntry> entries,
                                                                            const std::string& taskId) {
  const std::string agentId = store_->identity().agentId();
  // Worked out first so that a page with no agent paths skips the task lookup.
  const bool wantsFiles = std::any_of(entries.begin(), entries.end(), [](const TranscriptEntry& entry) {
    return entry.message.role == Message::Role::agent && !entry.pathCandidates.empty();
  });

  std::vector<Message> messages;
  std::vector<bool> pending;
  if (attachments_) {
    const auto attachments = attachments_;
    // The entries are passed as a copy because their roles and path candidates are needed again
    // below.
    auto resolved = co_await attachments->resolveAttachments(entries, agentId);
    messages = std::move(resolved.messages);
    pending = std::move(resolved.pending);
  } else {
    messages.reserve(entries.size());
    for (const auto& entry : entries) messages.push_back(entry.message);
    pending.assign(entries.size(), false);
  }

  if (wantsFiles) {
    // For a task the store does not know, the messages go out without file references.
    if (const auto record = store_->task(taskId)) {
      const std::string folder = record->workingDirectory();
      for (std::size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].message.role != Message::Role::agent) continue;
        auto refs = TranscriptFileRefs::fileRefs(entries[i].pathCandidates, folder);
        if (refs.empty()) continue;
        if (files_) {
          const auto files = files_;
          // This looks up an earlier upload and starts none; a file without one keeps its
          // reference with no artifact id.
          for (auto& ref : refs) ref.artifactId = co_await files->cachedUpload(ref.path);
        }
        if (i < messages.size()) messages[i].files = std::move(refs);
      }
    }
  }

  LoadedMessages out;
  const std::size_t count = std::min(messages.size(), pending.size());
  for (std::size_t i = 0; i < count; ++i) {
    const auto& message = messages[i];
    // A message with blank text and no attachments or files is dropped, unless its image is still
    // queued: then it stays, so the phone already has its place in the page.
    const bool keep = pending[i] || !protocol::unicode::trimmed(message.text).empty() ||
                      (message.attachments && !message.attachments->empty()) ||
                      (message.files && !message.files->empty());
    if (keep) out.messages.push_back(std::move(messages[i]));
  }
  // Taken from the flags, since a message alone does not show that an image was left out of it.
  out.imagesPending = attachments_ && std::find(pending.begin(), pending.end(), true) != pending.end();
  co_return out;
}

// hasMore is the reader's answer about older entries. It does not depend on how many messages were
// kept, so a page may hold fewer messages than were asked for and still have more behind it.
void CommandDispatcher::publishMessages(const std::string& taskId, std::vector<Message> messages, bool hasMore) {
  protocol::TaskMessages page{};
  page.taskId = taskId;
  page.agentId = "";
  page.messages = std::move(messages);
  page.hasMore = hasMore;
  page.fetchedAt = nowText();
  store_->publish(protocol::Event::makeTaskMessages(std::move(page)));
}

// Reads and publishes the page again on the strand. A failed read is logged and ends the work
// without throwing. The body owns its arguments and a strong reference to the dispatcher, which
// must therefore be managed by a shared pointer.
Awaitable<void> CommandDispatcher::fetchMessages(std::string taskId, ConnectorKind kind,
                                                 std::shared_ptr<MessageReader> reader, int pageSize) {
  auto body = [self = shared_from_this(), taskId = std::move(taskId), kind, reader = std::move(reader),
               pageSize]() -> Awaitable<void> {
    static const auto log = platform::log("dispatcher");
    // Checked again here because the connector may have been disabled while the uploads ran.
    if (!self->isEnabled(kind)) {
      log->info("{} 已停用，不补发 {} 的对话", protocol::toRawValue(kind), taskId);
      co_return;
    }
    std::exception_ptr failure;
    TranscriptPage page;
    try {
      page = co_await reader->readMessages(taskId, pageSize);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      const std::string text = errorText(failure);
      if (holdsPrivateDetail(failure)) {
        log->error("补发 {} 的对话失败：{}", taskId, platform::privateText(text));
      } else {
        log->error("补发 {} 的对话失败：{}", taskId, text);
      }
      co_return;
    }
    // imagesPending is ignored on this pass, so an image that still fails to upload cannot start
    // an endless round of resends.
    auto loaded = co_await self->loadMessages(std::move(page.entries), taskId);
    self->publishMessages(taskId, std::move(loaded.messages), page.hasMore);
  };
  co_return co_await onStrand(strand_, std::move(body));
}

}  // namespace mobrel::kit
