// Saves the images the phone sends with a prompt where the agent can read them: one folder
// per command id inside the inbox root ("attachments" in the state directory), named 1.jpg,
// 2.png, ... in the order of the command's attachments, each registered with the attachment
// uploader so that transcripts show the phone's own artifact. Folders older than 7 days are
// removed by removeExpired (the host runs it at start and then daily).
//
// Its fields are fixed at construction: receive may run for several commands at once, from
// any executor (it resumes on the caller's). removeExpired is synchronous and never throws.
#pragma once

#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelAgentCore/relay/relay_credentials.hpp"
#include "MobrelConnectorKit/dispatch/host_services.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/message.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace mobrel::core {

class AttachmentInboxError : public std::runtime_error {
 public:
  enum class Case { tooMany, downloadFailed, saveFailed, invalidCommandId, notPaired };
  static AttachmentInboxError tooMany(int limit);
  static AttachmentInboxError downloadFailed(std::string text);
  static AttachmentInboxError saveFailed(std::string text);
  static AttachmentInboxError invalidCommandId();
  static AttachmentInboxError notPaired();
  Case kind() const noexcept { return case_; }
  bool operator==(const AttachmentInboxError& other) const {
    return case_ == other.case_ && std::string_view(what()) == other.what();
  }

 private:
  AttachmentInboxError(Case kind, std::string description) : std::runtime_error(std::move(description)), case_(kind) {}
  Case case_;
};

class AttachmentInbox final : public kit::AttachmentReceiving {
 public:
  static constexpr std::size_t maxAttachments = 4;
  static constexpr std::chrono::seconds retention{604'800};

  struct Download {
    protocol::Bytes data;
    std::string contentType;
  };
  using DownloadFunction = std::function<kit::Awaitable<Download>(std::string artifactId)>;
  using RegisterFunction = std::function<kit::Awaitable<void>(protocol::Bytes bytes, protocol::MessageAttachment,
                                                              std::string agentId, kit::Clock::WallTime expiry)>;

  AttachmentInbox(std::filesystem::path root, DownloadFunction download, RegisterFunction registerFunction,
                  std::function<kit::Clock::WallTime()> now);

  // One file per attachment, in order. Throws AttachmentInboxError.
  kit::Awaitable<kit::LocalImages> receive(std::string commandId, std::vector<protocol::MessageAttachment> attachments,
                                           std::string agentId) override;
  void removeExpired() const;

  const std::filesystem::path& root() const noexcept { return root_; }
  static bool isValidCommandId(std::string_view id);
  // "jpg", "png", "heic", "webp", "gif", or nullopt.
  static std::optional<std::string> fileExtension(std::string_view contentType);
  // The text a failure shows after "图片下载失败：" / "图片保存失败：".
  static std::string failureText(std::exception_ptr error);
  // Downloads from the relay with the current credentials (none: notPaired).
  static DownloadFunction relayDownload(std::function<kit::Awaitable<std::optional<RelayCredentials>>()> credentials,
                                        std::function<RelayAPI(const std::string& relayURL)> makeAPI);

 private:
  std::filesystem::path root_;
  DownloadFunction download_;
  RegisterFunction register_;
  std::function<kit::Clock::WallTime()> now_;
};

}  // namespace mobrel::core
