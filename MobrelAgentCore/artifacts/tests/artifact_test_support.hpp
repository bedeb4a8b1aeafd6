// What the artifact tests share: a recording uploader (the relay as the services see it), a
// temporary folder, and small real images made with libvips.
#pragma once

#include "MobrelAgentCore/artifacts/artifact_service.hpp"
#include "MobrelAgentCore/relay/relay_api.hpp"
#include "MobrelConnectorKit/runtime/clock.hpp"
#include "MobrelProtocol/protocol_json.hpp"

#include <gtest/gtest.h>
#include <vips/vips.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

namespace mobrel::core::testsupport {

// Keeps accepted uploads in the order they came. Tests read `uploads` directly, without the mutex,
// so they must do so only after the run that uploads has ended.
struct RecordingUploader {
  struct Upload {
    std::string id;
    protocol::Bytes bytes;
    std::string contentType;
  };
  std::mutex mutex;
  std::vector<Upload> uploads;
  std::string expiresAt = "2026-01-08T00:00:00Z";
  int failStatus = 0;  // a RelayAPIError of this status when set

  // The returned function points back to this recorder, which must outlive every service that
  // holds it. No co_await happens under the lock, so it is not held across a suspension.
  ArtifactService::Uploader make() {
    return [this](std::string id, protocol::Bytes bytes, std::string type) -> kit::Awaitable<protocol::ArtifactUploadResponse> {
      std::lock_guard lock(mutex);
      // Thrown before anything is stored, so count() counts accepted uploads only.
      if (failStatus) throw RelayAPIError(failStatus, "refused");
      uploads.push_back({id, bytes, type});
      co_return protocol::ArtifactUploadResponse{id, static_cast<std::int64_t>(bytes.size()), expiresAt};
    };
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return uploads.size();
  }
};

// The process id and the test's name keep tests that run in parallel apart. Call it only while a
// test runs: outside one, current_test_info() is null.
inline std::filesystem::path makeTemporaryFolder(const std::string& what) {
  auto path = std::filesystem::temp_directory_path() /
              ("mobrel-" + what + "-" + std::to_string(::getpid()) + "-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
  // Process ids are reused, so a folder left by an aborted run may have the same name.
  std::filesystem::remove_all(path);
  std::filesystem::create_directories(path);
  return path;
}

// A flat PNG of the given size (distinct `shade`s give distinct bytes).
inline protocol::Bytes smallPNG(int width, int height, double shade = 0) {
  VipsImage* black = nullptr;
  EXPECT_EQ(vips_black(&black, width, height, "bands", 3, nullptr), 0);
  VipsImage* shaded = nullptr;
  EXPECT_EQ(vips_linear1(black, &shaded, 1.0, shade, nullptr), 0);
  VipsImage* bytes = nullptr;
  // vips_linear1 gives float pixels; the cast makes them 8-bit again, so a shade of 10 is stored
  // as 10 in each of the three bands.
  EXPECT_EQ(vips_cast_uchar(shaded, &bytes, nullptr), 0);
  void* data = nullptr;
  std::size_t length = 0;
  EXPECT_EQ(vips_pngsave_buffer(bytes, &data, &length, nullptr), 0);
  // Copied out because the buffer belongs to GLib and is freed next.
  protocol::Bytes out(static_cast<std::uint8_t*>(data), static_cast<std::uint8_t*>(data) + length);
  g_free(data);
  g_object_unref(bytes);
  g_object_unref(shaded);
  g_object_unref(black);
  return out;
}

inline void writeFile(const std::filesystem::path& path, const protocol::Bytes& bytes) {
  // The stream is a temporary and closes at the end of the statement, so the file is complete on
  // return. The parent folder must exist; a failed write is not reported.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}
inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}
// A file that cannot be opened reads as an empty string.
inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

}  // namespace mobrel::core::testsupport
