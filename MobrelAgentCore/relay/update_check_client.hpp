// Fetching the update manifest and the release image.
//
// AppUpdateClient::check GETs the manifest and hands it to AppUpdate::check; download GETs a
// release's image from the download site into a folder and keeps it only when its SHA-256
// equals the release's digest, so nothing reaches the user's disk under the release's name
// unchecked (the "latest" link is never used: it carries no digest).
//
// Only https is spoken (certificate and host name verified against the system trust store,
// or a CA bundle given for tests); plain http to a loopback host exists for tests alone and
// must be switched on in the configuration. Redirects are followed (at most
// maximumRedirects) under the same rule. A wait that sees no progress for `timeout` fails.
//
// Operations may run concurrently (each has its own connection); awaitables resume on the
// caller's executor. They throw AppUpdateClientError, and AppUpdateError for a manifest that
// is not a JSON object.
#pragma once

#include "MobrelAgentCore/relay/update_check.hpp"
#include "MobrelConnectorKit/runtime/actor.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace mobrel::core {

struct AppUpdateClientConfiguration {
  // Where the manifest is published, and the download site's base URL (https).
  std::string manifestURL;
  std::string downloadBaseURL;
  // PEM file of the certificate authorities to trust instead of the system store (tests).
  std::optional<std::filesystem::path> trustedCertificates;
  // Tests only: lets plain http reach 127.0.0.1, ::1 and localhost.
  bool allowsLoopbackHTTP = false;
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
  std::size_t maximumManifestBytes = 64 * 1024;
  std::uint64_t maximumDownloadBytes = std::uint64_t(4) << 30;
  int maximumRedirects = 5;
};

class AppUpdateClientError : public std::runtime_error {
 public:
  enum class Kind {
    insecureURL,     // not https (nor an allowed loopback http), or not a URL at all
    httpStatus,      // the server answered with a status other than 2xx (status())
    tooLarge,        // the body passed its limit
    tooManyRedirects,
    network,         // resolving, connecting, TLS, reading, a time-out
    invalidRelease,  // a release whose file name or digest does not pass the manifest's checks
    digestMismatch,  // the downloaded bytes are not the release's
    file,            // the image could not be written
  };

  AppUpdateClientError(Kind kind, std::string message, int status = 0);
  Kind kind() const noexcept { return kind_; }
  int status() const noexcept { return status_; }

 private:
  Kind kind_;
  int status_;
};

class AppUpdateClient {
 public:
  // Throws std::runtime_error when the trusted certificates cannot be loaded.
  AppUpdateClient(kit::Executor executor, AppUpdateClientConfiguration configuration);
  ~AppUpdateClient();

  AppUpdateClient(const AppUpdateClient&) = delete;
  AppUpdateClient& operator=(const AppUpdateClient&) = delete;

  kit::Awaitable<UpdateCheckResult> check(std::string runningVersion, std::string runningBuild);

  // Downloads the image of `release` into `folder` (which must exist) and returns its path,
  // folder / release.fileName, which appears only once the digest matched (an older file of
  // that name is replaced). Partial or mismatched bytes are removed.
  kit::Awaitable<std::filesystem::path> download(AppRelease release, std::filesystem::path folder);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

}  // namespace mobrel::core
