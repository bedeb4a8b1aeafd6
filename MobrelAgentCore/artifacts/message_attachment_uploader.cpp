/*
 * Finds or makes the uploaded form of images in transcript messages. Resolving gives each image an
 * id derived from agent and content, attaches those with a lasting index entry and queues the
 * rest; draining then uploads the queue. An upload task prepares and sends its image off the
 * strand, and returns to the strand to record the outcome. Index, queue, file stamps, unusable ids
 * and tasks in flight are shared state, to be touched only on the strand. A new upload shows up in
 * messages when they are resolved again after it was recorded.
 */
#include "MobrelAgentCore/artifacts/message_attachment_uploader.hpp"
#include "platform/atomic_file.hpp"

#include "MobrelAgentCore/artifacts/image_transcoder.hpp"
#include "MobrelAgentCore/artifacts/index_file.hpp"
#include "MobrelConnectorKit/runtime/atomic_file.hpp"
#include "MobrelConnectorKit/runtime/blocking_pool.hpp"
#include "MobrelConnectorKit/store/task_store_archives.hpp"
#include "MobrelProtocol/Sealing/base64url.hpp"
#include "MobrelProtocol/protocol_json.hpp"
#include "platform/log.hpp"

#include <boost/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <spdlog/spdlog.h>

#include <unistd.h>

#include <algorithm>

namespace mobrel::core {

namespace {

std::shared_ptr<spdlog::logger> log() { return platform::log("attachments"); }

// HMAC-SHA256 over agent id, a zero byte and the image bytes, fed in pieces.
class IdMac {
 public:
  // The zero byte marks where the agent id ends: without it, agent "a" with bytes "bc" and agent
  // "ab" with bytes "c" would give the same id.
  IdMac(const MessageAttachmentUploader::Key& key, const std::string& agentId) {
    mac_ = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    ctx_ = EVP_MAC_CTX_new(mac_);
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0), OSSL_PARAM_construct_end()};
    EVP_MAC_init(ctx_, key.data(), key.size(), params);
    update(protocol::asBytes(agentId));
    const std::uint8_t zero = 0;
    update(protocol::ByteView(&zero, 1));
  }
  ~IdMac() {
    EVP_MAC_CTX_free(ctx_);
    EVP_MAC_free(mac_);
  }
  void update(protocol::ByteView bytes) { EVP_MAC_update(ctx_, bytes.data(), bytes.size()); }
  std::string finish() {
    std::array<std::uint8_t, 32> out{};
    std::size_t length = 0;
    EVP_MAC_final(ctx_, out.data(), &length, out.size());
    // Only the first 16 of the 32 MAC bytes go into the id. Changing this changes every id, and
    // stored index entries would no longer be found.
    return protocol::Base64URL::encode(protocol::ByteView(out.data(), 16));
  }

 private:
  EVP_MAC* mac_ = nullptr;
  EVP_MAC_CTX* ctx_ = nullptr;
};

struct FileHash {
  std::int64_t size = 0;
  std::int64_t modifiedMs = 0;
  std::string id;
};

// Streams the file through the MAC, through one descriptor; nothing for a file that is not a
// regular file, empty, or over the cap.
std::optional<FileHash> hashFile(const MessageAttachmentUploader::Key& key, const std::string& agentId,
                                 const std::string& path) {
  try {
    const auto file = RegularFile::open(path);
    // Refuses an empty or oversized file before reading any of it.
    if (file->size() <= 0 || static_cast<std::uint64_t>(file->size()) > MessageAttachmentUploader::maxImageFileBytes) {
      return std::nullopt;
    }
    IdMac mac(key, agentId);
    std::array<std::uint8_t, 65536> buffer{};
    off_t offset = 0;
    std::uint64_t total = 0;
    while (true) {
      const auto n = ::pread(file->descriptor(), buffer.data(), buffer.size(), offset);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;
      total += static_cast<std::uint64_t>(n);
      // The file can grow after the size check, so the bytes actually read are held to the cap as
      // well.
      if (total > MessageAttachmentUploader::maxImageFileBytes) return std::nullopt;
      mac.update(protocol::ByteView(buffer.data(), static_cast<std::size_t>(n)));
      offset += n;
    }
    if (total == 0) return std::nullopt;
    return FileHash{file->size(), file->modifiedMilliseconds(), mac.finish()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Works on the text alone, without touching the disk: "/a/./b/../c.png" becomes "/a/c.png", so
// both spellings share one stamp.
std::string standardised(const std::string& path) {
  return std::filesystem::path(path).lexically_normal().string();
}

// Runs the job on the pool, or inline when there is none. On the pool it runs beside the strand,
// so a job must carry copies of what it needs and leave the shared maps alone.
template <class F>
kit::Awaitable<std::invoke_result_t<F&>> offStrand(const std::shared_ptr<kit::BlockingPool>& blocking, F job) {
  if (blocking) co_return co_await blocking->run(std::move(job));
  co_return job();
}

}  // namespace

MessageAttachmentUploader::MessageAttachmentUploader(Options options)
    : options_(std::move(options)), strand_(kit::makeStrand(options_.executor)) {
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  // The index is keyed by ids made with this key, so its entries are of use only while the key
  // file stays the same.
  idKey_ = loadOrCreateIdKey(options_.indexURL.parent_path() / "attachment-id-key");
  index_ = loadIndex(options_.indexURL);
}

// Operations call shared_from_this(), so the object must be owned by a shared_ptr from the start.
std::shared_ptr<MessageAttachmentUploader> MessageAttachmentUploader::create(Options options) {
  return std::shared_ptr<MessageAttachmentUploader>(new MessageAttachmentUploader(std::move(options)));
}

// Gives the same id as hashFile for the same bytes, since the MAC does not depend on how the input
// is cut up; uploadOne relies on this when it checks a file again.
std::string MessageAttachmentUploader::attachmentId(const Key& key, const std::string& agentId,
                                                    protocol::ByteView bytes) {
  IdMac mac(key, agentId);
  mac.update(bytes);
  return mac.finish();
}

std::string MessageAttachmentUploader::attachmentId(const std::string& agentId, protocol::ByteView bytes) const {
  return attachmentId(idKey_, agentId, bytes);
}

// Returns the stored key if the file has exactly the key's length; otherwise makes a new one and
// tries to store it. A new key changes every id, so images are uploaded again. If storing fails,
// the key serves this run only; if no random bytes can be had, the exception ends the
// construction.
MessageAttachmentUploader::Key MessageAttachmentUploader::loadOrCreateIdKey(const std::filesystem::path& keyFile) {
  Key key{};
  try {
    if (const auto text = kit::readFileIfExists(keyFile, 64); text && text->size() == key.size()) {
      std::copy(text->begin(), text->end(), key.begin());
      return key;
    }
  } catch (const std::exception&) {
  }
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) throw std::runtime_error("no secure random bytes");
  try {
    platform::createMissingPrivateFolders(keyFile.parent_path());
    kit::writeFileAtomically(keyFile, std::string_view(reinterpret_cast<const char*>(key.data()), key.size()), 0600);
  } catch (const std::exception&) {
    log()->error("写不下附件 id 钥匙，重启后对话图片会重新上传");
  }
  return key;
}

std::map<std::string, MessageAttachmentUploader::IndexEntry> MessageAttachmentUploader::loadIndex(
    const std::filesystem::path& url) {
  std::map<std::string, IndexEntry> index;
  IndexFile::read(
      url, "attachments", "attachment-index.json", [](double version) { return version == 2; },
      [&](std::string_view id, const boost::json::value& value) {
        const auto& entry = value.as_object();
        auto attachment = protocol::MessageAttachment::fromJSON(protocol::JSONReader(entry.at("attachment")));
        const auto expires = kit::parseInternetDateTime(std::string_view(entry.at("expiresAt").as_string()));
        // An entry without a readable expiry is left out. One already expired is loaded, but is
        // not reused and goes at the next save.
        if (!expires) return;
        index.insert_or_assign(std::string(id), IndexEntry{std::move(attachment), *expires});
      });
  return index;
}

void MessageAttachmentUploader::saveIndex() {
  const auto now = options_.now();
  // Saving is also when expired entries leave memory, so the index does not keep them for ever.
  std::erase_if(index_, [&](const auto& item) { return item.second.expiresAt <= now; });
  boost::json::object entries;
  for (const auto& [id, entry] : index_) {
    entries[id] = boost::json::object{{"attachment", entry.attachment.toJSON()},
                                      {"expiresAt", protocol::ProtocolJSON::timestamp(entry.expiresAt)}};
  }
  IndexFile::write(options_.indexURL, "attachments", "attachment-index.json", 2, std::move(entries));
}

// Takes its shared_ptr when called, not when awaited, so the returned operation keeps the object
// alive by itself.
kit::Awaitable<kit::ResolvedAttachments> MessageAttachmentUploader::resolveAttachments(
    std::vector<kit::TranscriptEntry> entries, std::string agentId) {
  auto body = [self = shared_from_this(), entries = std::move(entries), agentId = std::move(agentId)]() mutable {
    return self->resolveOnStrand(std::move(entries), std::move(agentId));
  };
  return kit::onStrand(strand_, std::move(body));
}

// Finds the id of one image and what an upload of it would need; nothing if the image is empty,
// missing, too large or not a regular file. The arguments are references, so the caller must keep
// them alive until the await ends.
kit::Awaitable<std::optional<std::pair<std::string, MessageAttachmentUploader::Pending>>>
MessageAttachmentUploader::inspect(const kit::ImageSource& source, const std::string& agentId) {
  using Result = std::optional<std::pair<std::string, Pending>>;
  if (const auto* data = source.asData()) {
    if (data->bytes.empty()) co_return Result{};
    co_return Result{{attachmentId(agentId, data->bytes), Pending{data->bytes, data->contentType, agentId}}};
  }
  const auto path = standardised(source.asFile()->path);
  struct stat status {};
  // lstat does not follow a final link, so a link to an image is passed over.
  if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode) || status.st_size <= 0) co_return Result{};
  // The agent is part of the key because the same file has a different id for each agent.
  const std::string stampKey = agentId + '\0' + path;
  // Must agree with modifiedMilliseconds(), which filled the stamp, or no lookup would hit. The
  // division drops the rest: 12 s and 345'900'000 ns give 12'345.
  const auto modifiedMs = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
  if (const auto found = fileStamps_.find(stampKey);
      found != fileStamps_.end() && found->second.size == status.st_size && found->second.modifiedMs == modifiedMs) {
    // Size and time are unchanged, so the known id is used without reading the file. uploadOne
    // checks the id against the bytes before it sends anything.
    co_return Result{{found->second.id, Pending{path, std::nullopt, agentId}}};
  }
  auto job = [key = idKey_, agentId, path] { return hashFile(key, agentId, path); };
  const auto hash = co_await offStrand(options_.blocking, std::move(job));
  if (!hash) co_return Result{};
  // Dropping all stamps keeps the map bounded and costs only a new hash per file.
  if (fileStamps_.size() >= maxStamps) fileStamps_.clear();
  // Stores the size and time that came with the hash, not those from lstat, as the file may have
  // been replaced in between.
  fileStamps_.insert_or_assign(stampKey, Stamp{hash->size, hash->modifiedMs, hash->id});
  co_return Result{{hash->id, Pending{path, std::nullopt, agentId}}};
}

// Goes through the messages in order and waits for hashing, but not for uploads. messages and
// pending grow together, so the same position in both means the same message. A message can carry
// its ready images and still be pending for others.
kit::Awaitable<kit::ResolvedAttachments> MessageAttachmentUploader::resolveOnStrand(
    std::vector<kit::TranscriptEntry> entries, std::string agentId) {
  kit::ResolvedAttachments result;
  const auto now = options_.now();
  for (auto& entry : entries) {
    std::set<std::string> seen;
    std::vector<protocol::MessageAttachment> attachments;
    bool pending = false;
    for (const auto& source : entry.images) {
      // Counts distinct images that can be used: repeats, empty files and ids known as unusable do
      // not take up a place.
      if (seen.size() >= maxImagesPerMessage) break;
      auto inspected = co_await inspect(source, agentId);
      if (!inspected) continue;
      auto& [id, item] = *inspected;
      if (unusable_.count(id)) continue;
      if (!seen.insert(id).second) continue;
      // An entry must outlast the margin, not just the present moment; one that is about to expire
      // is uploaded again.
      if (const auto found = index_.find(id); found != index_.end() && found->second.expiresAt > now + reuseMargin) {
        attachments.push_back(found->second.attachment);
      } else {
        enqueue(id, std::move(item));
        pending = true;
      }
    }
    // With nothing ready, the attachments the message came with are left as they are.
    if (!attachments.empty()) entry.message.attachments = std::move(attachments);
    result.messages.push_back(std::move(entry.message));
    result.pending.push_back(pending);
  }
  co_return result;
}

// Keeps one upload per id, however many messages show the image. queue_ and queueOrder_ must
// change together: the map finds duplicates, the list keeps the order of arrival.
void MessageAttachmentUploader::enqueue(const std::string& id, Pending pending) {
  if (inFlight_.count(id) || queue_.count(id)) return;
  queue_.insert_or_assign(id, std::move(pending));
  queueOrder_.push_back(id);
}

kit::Awaitable<void> MessageAttachmentUploader::drain() {
  auto body = [self = shared_from_this()]() { return self->drainOnStrand(); };
  return kit::onStrand(strand_, std::move(body));
}

kit::Awaitable<void> MessageAttachmentUploader::drainOnStrand() {
  // Takes the whole queue at once; what is queued during the waits below is left for the next
  // drain.
  auto order = std::exchange(queueOrder_, {});
  auto queue = std::exchange(queue_, {});
  for (const auto& id : order) {
    auto found = queue.find(id);
    if (found == queue.end() || inFlight_.count(id)) continue;
    auto pending = std::move(found->second);
    queue.erase(found);
    auto task = kit::spawnTask(options_.executor, [self = shared_from_this(), id, pending = std::move(pending)]() mutable {
      return self->uploadOne(id, std::move(pending));
    });
    // The task may already be running, but it removes itself through the strand, which is not
    // given up between spawning and this insertion. The entry is therefore in place before record
    // can erase it.
    inFlight_.insert_or_assign(id, std::move(task));
  }
  // Waits on copies, because record erases from inFlight_ during the waits and would break a loop
  // over the map. Uploads begun by an earlier drain are in the list too.
  std::vector<kit::SpawnedTask<void>> running;
  for (const auto& [id, task] : inFlight_) running.push_back(task);
  for (const auto& task : running) {
    try {
      co_await task.wait();
    } catch (const std::exception&) {
    }
  }
}

// Carries one image from bytes to recorded outcome. Waiting for a slot limits how many are in
// memory and on the way at once. Exceptions from reading, transcoding and upload become an
// outcome, so that the slot is released and record is reached.
kit::Awaitable<void> MessageAttachmentUploader::uploadOne(std::string id, Pending pending) {
  co_await slots_->acquire();
  Outcome outcome;
  try {
    // Taken before the work, so an expiry reckoned from it errs on the early side.
    const auto started = options_.now();
    auto read = [&, key = idKey_]() -> std::variant<ImageTranscoder::Output, Outcome::Kind> {
      protocol::Bytes bytes;
      if (const auto* path = std::get_if<std::string>(&pending.bytes)) {
        try {
          bytes = RegularFile::open(*path)->readUpTo(maxImageFileBytes);
        } catch (const std::exception&) {
          return Outcome::Kind::vanished;
        }
        if (bytes.empty() || bytes.size() > maxImageFileBytes) return Outcome::Kind::vanished;
        // The file may have changed while queued, and its new content must not go out under the
        // old id. The outcome is vanished rather than unusable, so the image can be tried again.
        if (attachmentId(key, pending.agentId, bytes) != id) return Outcome::Kind::vanished;
      } else {
        bytes = std::get<protocol::Bytes>(pending.bytes);
      }
      try {
        auto output = ImageTranscoder::transcode(bytes, pending.contentType);
        // A small image keeps the type declared for it, which need not be an image type, so it is
        // checked here.
        if (!output.contentType.starts_with("image/")) return Outcome::Kind::unusable;
        return output;
      } catch (const std::exception&) {
        // Too large, too many pixels and unreadable all end here: the same bytes would fail again.
        return Outcome::Kind::unusable;
      }
    };
    auto prepared = co_await offStrand(options_.blocking, std::move(read));
    if (auto* kind = std::get_if<Outcome::Kind>(&prepared)) {
      outcome.kind = *kind;
    } else {
      auto& output = std::get<ImageTranscoder::Output>(prepared);
      // Must come before the upload call, which moves the data away and would leave a size of 0 to
      // record.
      protocol::MessageAttachment attachment{id, output.contentType, static_cast<std::int64_t>(output.data.size()),
                                             output.width, output.height};
      const auto response = co_await options_.uploader(id, std::move(output.data), output.contentType);
      const auto expires = kit::parseInternetDateTime(response.expiresAt);
      outcome.kind = Outcome::Kind::uploaded;
      outcome.entry = IndexEntry{std::move(attachment), expires ? *expires : started + fallbackExpiry};
    }
  } catch (const std::exception& error) {
    outcome.kind = Outcome::Kind::failed;
    outcome.error = error.what();
  }
  // Comes after the catch, so a failed upload gives its slot back as well.
  slots_->release();
  auto finish = [self = shared_from_this(), id, outcome]() -> kit::Awaitable<void> {
    self->record(id, outcome);
    co_return;
  };
  co_await kit::onStrand(strand_, std::move(finish));
}

// A failed or vanished image leaves no mark, so a later resolve queues it again. An unusable one
// is skipped from now on, but that is not written to the index, so it lasts only for this run.
void MessageAttachmentUploader::record(const std::string& id, const Outcome& outcome) {
  switch (outcome.kind) {
    case Outcome::Kind::uploaded:
      index_.insert_or_assign(id, *outcome.entry);
      unusable_.erase(id);
      saveIndex();
      break;
    case Outcome::Kind::failed: log()->error("图片上传失败 {}：{}", id, outcome.error); break;
    case Outcome::Kind::unusable:
      unusable_.insert(id);
      log()->info("图片解不出，不上传：{}", id);
      break;
    case Outcome::Kind::vanished: log()->info("图片在排队期间变了或没了：{}", id); break;
  }
  // Needed for every outcome: while the id stays here, enqueue turns it away.
  inFlight_.erase(id);
}

// Enters an image that is already uploaded, so that resolving finds it without sending it again.
// The index key is computed from the bytes, as for any other image, and the attachment is stored
// as given.
kit::Awaitable<void> MessageAttachmentUploader::registerUploaded(protocol::Bytes bytes,
                                                                 protocol::MessageAttachment attachment,
                                                                 std::string agentId, kit::Clock::WallTime expiry) {
  auto body = [self = shared_from_this(), bytes = std::move(bytes), attachment = std::move(attachment),
               agentId = std::move(agentId), expiry]() -> kit::Awaitable<void> {
    const auto id = self->attachmentId(agentId, bytes);
    self->index_.insert_or_assign(id, IndexEntry{attachment, expiry});
    self->unusable_.erase(id);
    // Withdraws a queued upload of the same image, from map and list alike. One already in flight
    // goes on, and its result replaces this entry.
    if (self->queue_.erase(id)) std::erase(self->queueOrder_, id);
    self->saveIndex();
    co_return;
  };
  return kit::onStrand(strand_, std::move(body));
}

}  // namespace mobrel::core
