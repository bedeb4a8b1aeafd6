/*
 * Takes real screenshots with Chromium and checks the PNG bytes that come back, along with the
 * page address chosen for each origin and the title given to a thumbnail. The fixture finds the
 * browser and writes a small page with a known background colour. A capture then runs on the event
 * loop, and the helpers read the size and first pixel straight from the PNG. Failures are provoked
 * by swapping the browser path for something that is missing, fails or hangs.
 */
#include "MobrelAgentCore/host/agent_host.hpp"
#include "MobrelAgentCore/previews/preview_relay_api.hpp"
#include "MobrelAgentCore/previews/preview_thumbnail.hpp"
#include "MobrelProtocol/unicode_text.hpp"
#include "testing/local_web_server.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <zlib.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using testing::runCo;

// Joins four bytes, highest first: 00 00 02 80 gives 640. The casts come before the shifts so that
// a high top byte does not overflow a signed int. The caller must make sure that at + 3 is inside
// the data.
std::uint32_t bigEndian(const protocol::Bytes& bytes, std::size_t at) {
  return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) | (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
}

// A PNG of `width` x `height` pixels (its signature and header chunk).
void expectPicture(const protocol::Bytes& png, std::uint32_t width, std::uint32_t height) {
  // The reads below reach byte 23. A failure here leaves this helper but not the test that called
  // it.
  ASSERT_GT(png.size(), 24u);
  const protocol::Bytes signature{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(signature.begin(), signature.end(), png.begin()));
  // The 8-byte signature and a 4-byte chunk length come first, so the type is at 12, the width at
  // 16 and the height at 20.
  EXPECT_EQ(std::string(png.begin() + 12, png.begin() + 16), "IHDR");
  EXPECT_EQ(bigEndian(png, 16), width);
  EXPECT_EQ(bigEndian(png, 20), height);
}

// The colour of the top-left pixel (8-bit RGB or RGBA pictures). The first pixel of the first
// row is stored as it is whatever the row's filter, so the inflated data gives it directly.
std::array<int, 3> firstPixel(const protocol::Bytes& png) {
  // The image data is one zlib stream that may be split over several IDAT chunks, so their
  // contents are joined before inflating.
  std::string compressed;
  for (std::size_t at = 8; at + 12 <= png.size();) {
    const auto length = bigEndian(png, at);
    const std::string type(png.begin() + at + 4, png.begin() + at + 8);
    if (type == "IDAT") compressed.append(png.begin() + at + 8, png.begin() + at + 8 + length);
    // Length, type and checksum take 4 bytes each around the data. A header chunk of 13 bytes at
    // offset 8 puts the next chunk at 8 + 12 + 13 = 33.
    at += 12 + length;
  }
  // Inflating stops when these 16 bytes are full, which is enough for the row's filter byte and
  // the first pixel.
  std::array<unsigned char, 16> start{};
  z_stream stream{};
  inflateInit(&stream);
  stream.next_in = reinterpret_cast<Bytef*>(compressed.data());
  stream.avail_in = static_cast<uInt>(compressed.size());
  stream.next_out = start.data();
  stream.avail_out = static_cast<uInt>(start.size());
  inflate(&stream, Z_SYNC_FLUSH);
  inflateEnd(&stream);
  // The returned bytes are colour values just for these formats; in a palette picture the byte
  // would be an index.
  EXPECT_EQ(png[24], 8) << "bit depth";
  EXPECT_TRUE(png[25] == 2 || png[25] == 6) << "colour type";
  // start[0] is the filter byte of the row, so red, green and blue follow from index 1, with or
  // without alpha.
  return {start[1], start[2], start[3]};
}

class PreviewThumbnailTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto chromium = ChromiumPreviewThumbnail::findChromium();
    // A fatal failure in SetUp makes gtest skip the test body, so a machine without the browser
    // fails here and not later with an empty path.
    ASSERT_TRUE(chromium) << "Chromium is part of the test peers (scripts/setup)";
    settings.chromiumPath = *chromium;
    settings.width = 640;
    settings.height = 400;
    folder = fs::temp_directory_path() / ("mobrel-thumbnail-test-" + std::to_string(::getpid()));
    // The space in the name makes the capture depend on correct escaping of the file address.
    fs::create_directories(folder / "a site");
    std::ofstream(folder / "a site" / "index.html") << "<html><body style='background:#00aa00'><h1>预览</h1></body></html>";
  }
  void TearDown() override { fs::remove_all(folder); }

  // Returns "(captured)" when no PreviewError is thrown. The settings are taken by value, so a
  // test can pass altered copies and leave the fixture's own untouched.
  std::string failureOf(ChromiumPreviewThumbnail with, PreviewOrigin origin) {
    std::string message = "(captured)";
    runCo(io, [&]() -> kit::Awaitable<void> {
      try {
        co_await ChromiumPreviewThumbnail::capture(with, origin);
      } catch (const PreviewError& error) {
        message = error.what();
      }
    });
    return message;
  }

  boost::asio::io_context io;
  ChromiumPreviewThumbnail settings;
  fs::path folder;
};

TEST_F(PreviewThumbnailTest, TheAddressOfEachOrigin) {
  EXPECT_EQ(ChromiumPreviewThumbnail::pageURL(PreviewOrigin{PreviewOrigin::Port{5173}}), "http://127.0.0.1:5173/");
  EXPECT_EQ(ChromiumPreviewThumbnail::pageURL(PreviewOrigin{PreviewOrigin::Command{"npm run dev", "/p", 3000, std::nullopt}}),
            "http://127.0.0.1:3000/");
  // A folder is opened through its index.html, with the space percent-encoded.
  EXPECT_EQ(ChromiumPreviewThumbnail::pageURL(PreviewOrigin{PreviewOrigin::Directory{"/srv/a site"}}), "file:///srv/a%20site/index.html");
  // An in-process origin has no address a browser could open, which is why capturing one fails
  // further down.
  EXPECT_EQ(ChromiumPreviewThumbnail::pageURL(PreviewOrigin{PreviewOrigin::InProcess{"workspace", nullptr}}), std::nullopt);
}

TEST_F(PreviewThumbnailTest, AFolderPageIsPictured) {
  protocol::Bytes png;
  runCo(io, [&]() -> kit::Awaitable<void> {
    png = co_await ChromiumPreviewThumbnail::capture(settings, PreviewOrigin{PreviewOrigin::Directory{folder / "a site"}});
  }, {.timeout = std::chrono::seconds(60)});
  expectPicture(png, 640, 400);
  EXPECT_EQ(firstPixel(png), (std::array<int, 3>{0x00, 0xaa, 0x00})) << "the page's colour";
}

TEST_F(PreviewThumbnailTest, APortIsLoadedFromTheLocalServer) {
  testing::LocalWebServer server(io.get_executor());
  protocol::Bytes png;
  runCo(io, [&]() -> kit::Awaitable<void> {
    png = co_await ChromiumPreviewThumbnail::capture(settings, PreviewOrigin{PreviewOrigin::Port{server.port()}});
  }, {.timeout = std::chrono::seconds(60)});
  expectPicture(png, 640, 400);
  // At least one, because a browser may ask for more than the page itself.
  EXPECT_GE(server.requestCount(), 1u);
  server.stop();
}

TEST_F(PreviewThumbnailTest, FailuresAreReported) {
  EXPECT_EQ(failureOf(settings, PreviewOrigin{PreviewOrigin::InProcess{"workspace", nullptr}}), "这个预览没有可以截图的本地地址");
  auto missing = settings;
  missing.chromiumPath = (folder / "no-browser").string();
  // rfind from position 0 is a prefix test; the rest of the message is the reason and is not
  // compared.
  EXPECT_EQ(failureOf(missing, PreviewOrigin{PreviewOrigin::Port{1}}).rfind("无法启动 Chromium：", 0), 0u);
  auto failing = settings;
  // Exits with 1 whatever arguments it is given, which is the code the message must show.
  failing.chromiumPath = "/bin/false";
  EXPECT_EQ(failureOf(failing, PreviewOrigin{PreviewOrigin::Port{1}}), "Chromium 截图失败（退出码 1）");
  auto slow = settings;
  const auto script = folder / "slow-browser";
  // The temporary stream closes at the end of the statement, so the script is fully written and no
  // longer open for writing when it is started.
  std::ofstream(script) << "#!/bin/sh\nsleep 30\n";
  // Without the execute bit the start itself would fail and the timeout would not be reached.
  fs::permissions(script, fs::perms::owner_all);
  slow.chromiumPath = script.string();
  // Well below the script's 30 seconds, so the timeout has to end the wait.
  slow.timeout = 0.5;
  EXPECT_EQ(failureOf(slow, PreviewOrigin{PreviewOrigin::Port{1}}), "Chromium 截图超时");
}

TEST(PreviewThumbnailTitle, ThePreviewTitleWithTheSuffixIn80Characters) {
  EXPECT_EQ(AgentHost::previewThumbnailTitle("site"), "site 截图");
  std::string long_title;
  for (int i = 0; i < 100; ++i) long_title += "页";
  // The suffix is a space and two characters, so 77 characters of the title remain: 77 + 3 = 80.
  // The cut falls on the title and the suffix stays whole.
  const auto title = AgentHost::previewThumbnailTitle(long_title);
  EXPECT_EQ(protocol::unicode::characterCount(title), 80u);
  EXPECT_TRUE(title.ends_with("页 截图"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
