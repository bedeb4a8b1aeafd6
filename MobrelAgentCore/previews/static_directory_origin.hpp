// Serves one shared folder, read only, to the phone through a preview tunnel: GET and HEAD
// like a minimal static web server (a file streamed in data frames of at most 256 KiB, a
// folder as its index.html or a redirect adding the trailing slash, short HTML error pages
// otherwise). Never lists a folder, refuses request paths with a piece that starts with a dot,
// refuses WebSockets, and never serves a file whose real location lies outside the folder.
//
// Files are opened relative to a descriptor of the folder taken when the origin is made, with
// symbolic links refused along the (already resolved) path, so a link swapped in after the
// containment check cannot redirect the read.
//
// Each request is answered in a task of its own; handle() never waits for an answer.
#pragma once

#include "MobrelAgentCore/previews/preview_tunnel_handler.hpp"

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace mobrel::core {

class StaticDirectoryOrigin final : public PreviewTunnelHandler, public std::enable_shared_from_this<StaticDirectoryOrigin> {
 public:
  struct Resolution {
    struct File {
      std::string realPath;
      bool operator==(const File&) const = default;
    };
    struct Redirect {
      std::string location;
      bool operator==(const Redirect&) const = default;
    };
    struct NotFound {
      bool operator==(const NotFound&) const = default;
    };
    std::variant<File, Redirect, NotFound> value;
    bool operator==(const Resolution&) const = default;
  };
  enum class FileKind { regularFile, directory, other, missing };

  static std::shared_ptr<StaticDirectoryOrigin> create(kit::Executor executor, std::filesystem::path directory,
                                                       std::shared_ptr<PreviewFrameSink> sink);
  ~StaticDirectoryOrigin() override;

  kit::Awaitable<void> handle(PreviewTunnelFrame frame) override;
  kit::Awaitable<void> shutDown() override;

  // The content type of a file path by its extension (also used by workspace file reads).
  static std::string contentType(std::string_view path);
  // Resolves a request target against the (real, absolute) root.
  static Resolution resolve(const std::string& root, std::string_view requestPath);
  static FileKind fileKind(const std::string& path);
  static std::string errorPage(int status, std::string_view message);
  // Opens a resolved path inside `root` for reading the way answers do (no symbolic link on
  // the way, nothing outside `root`); -1 with errno set when that fails.
  static int openContained(const std::string& root, const std::string& realPath);

  struct State;

 private:
  StaticDirectoryOrigin(kit::Executor executor, std::filesystem::path directory, std::shared_ptr<PreviewFrameSink> sink);
  std::shared_ptr<State> state_;
};

}  // namespace mobrel::core
