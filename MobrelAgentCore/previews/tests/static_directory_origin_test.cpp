/*
 * Checks how a folder is served as a preview: first path resolution, content types and error pages
 * on their own, then whole answers collected by a recording sink. An answer is a response head,
 * data frames if there is a body, and an end. handle returns before a long answer is complete, so
 * the tests collect frames by id, or let things settle before they count. Each test works in its
 * own temporary tree, which holds plain files, dot entries, a folder without an index and links
 * leading inside and outside the root.
 */
#include "MobrelAgentCore/previews/static_directory_origin.hpp"
#include "MobrelAgentCore/previews/tests/recording_sink.hpp"

#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace mobrel::core::previewtest {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using Frame = PreviewTunnelFrame;
using Origin = StaticDirectoryOrigin;
using Resolution = Origin::Resolution;

// Creates missing parent folders, which ofstream wouldn't do, and replaces existing content. The
// stream is a temporary, so the file is flushed and closed when the statement ends.
void write(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

class StaticDirectoryOriginTest : public ::testing::Test {
 protected:
  StaticDirectoryOriginTest() {
    // Process id and test name keep parallel runs apart; a tree left behind under the same name is
    // removed before this one is built.
    base = fs::temp_directory_path() / ("mobrel-static-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(base);
    root = base / "site";
    outside = base / "outside";
    write(root / "index.html", "<h1>home</h1>");
    write(root / "a.txt", "A");
    write(root / "docs" / "guide.md", "# guide");
    write(root / "empty" / "x.bin", "");
    write(root / ".env", "SECRET=1");
    write(root / ".git" / "config", "[core]");
    write(root / ".hidden-target", "dotted but linked");
    write(root / "b", "B");
    write(outside / "secret.txt", "outside");
    // Two links with opposite results: leak.txt leads out of the root and is refused, while
    // alias.txt stays inside and is served.
    fs::create_symlink(outside / "secret.txt", root / "leak.txt");
    fs::create_symlink(root / ".hidden-target", root / "alias.txt");
    fs::create_directories(root / "noindex");
    // The temporary folder may itself lie behind a link, and resolve reports real paths, so the
    // expected ones need the canonical root. This throws if root doesn't exist, hence its place
    // after the writes.
    realRoot = fs::canonical(root).string();
  }
  ~StaticDirectoryOriginTest() override { fs::remove_all(base); }

  Resolution file(const std::string& relative) { return Resolution{Resolution::File{realRoot + "/" + relative}}; }
  static Resolution redirect(std::string location) { return Resolution{Resolution::Redirect{std::move(location)}}; }
  static Resolution notFound() { return Resolution{Resolution::NotFound{}}; }

  boost::asio::io_context io;
  fs::path base, root, outside;
  std::string realRoot;
};

TEST_F(StaticDirectoryOriginTest, ResolvesRequestPaths) {
  struct Case {
    std::string path;
    Resolution expected;
  };
  // A folder without its trailing slash redirects, keeping the query and dropping the fragment:
  // "/docs?a=1#top" gives "/docs/?a=1". Extra leading slashes collapse, because a location
  // starting with "//" would name another host. Dot names and ".." are refused, percent-encoded or
  // not, and a folder without index.html is not listed.
  const std::vector<Case> cases = {
      {"/", file("index.html")},
      {"/a.txt", file("a.txt")},
      {"/./a.txt", file("a.txt")},
      {"//a.txt?x=1#frag", file("a.txt")},
      {"/docs", redirect("/docs/")},
      {"/docs?a=1#top", redirect("/docs/?a=1")},
      {"/docs?", redirect("/docs/?")},
      {"///docs", redirect("/docs/")},
      {"/docs/", notFound()},
      {"/noindex/", notFound()},
      {"/.env", notFound()},
      {"/.git/config", notFound()},
      {"/a/../b", notFound()},
      {"/%2e%2e/x", notFound()},
      {"/%2E%2E/outside/secret.txt", notFound()},
      {"/a%5Cb", notFound()},
      {"/a%00b", notFound()},
      {"/%zz", notFound()},
      {"/%ff", notFound()},
      {"/%", notFound()},
      {"a.txt", notFound()},
      {"/leak.txt", notFound()},
      {"/alias.txt", file(".hidden-target")},
      {"/missing", notFound()},
  };
  // The dot rule applies to the requested name, not to a link's target, which is why alias.txt may
  // resolve to .hidden-target.
  for (const auto& c : cases) EXPECT_EQ(Origin::resolve(realRoot, c.path), c.expected) << c.path;
}

TEST_F(StaticDirectoryOriginTest, ContentTypes) {
  // Extensions match in either case. A name without one, or with an unknown one, falls back to
  // application/octet-stream.
  EXPECT_EQ(Origin::contentType("/x/INDEX.HTML"), "text/html; charset=utf-8");
  EXPECT_EQ(Origin::contentType("app.MJS"), "text/javascript; charset=utf-8");
  EXPECT_EQ(Origin::contentType("/x/Makefile"), "application/octet-stream");
  EXPECT_EQ(Origin::contentType("a.unknownext"), "application/octet-stream");
  EXPECT_EQ(Origin::contentType("data.csv"), "text/csv; charset=utf-8");
  EXPECT_EQ(Origin::contentType("p.png"), "image/png");
}

TEST_F(StaticDirectoryOriginTest, ErrorPagesEscapeOnce) {
  // The input already contains an entity, and its ampersand is escaped like the others, so "&amp;"
  // becomes "&amp;amp;". Replacing "&" after "<" would damage the new "&lt;" in the same way.
  EXPECT_EQ(Origin::errorPage(404, "a<b>&\"c&amp;"),
            "<!doctype html><html lang=\"zh\"><meta charset=\"utf-8\"><meta name=\"viewport\" "
            "content=\"width=device-width\"><title>404</title><body style=\"font:16px "
            "-apple-system,sans-serif;padding:24px;color:#333\"><p>a&lt;b&gt;&amp;&quot;c&amp;amp;</p></body></html>");
}

TEST_F(StaticDirectoryOriginTest, AnswersRequestsThroughTheSink) {
  write(root / "big.bin", std::string(600000, 'q'));
  auto sink = std::make_shared<RecordingSink>();
  auto origin = Origin::create(io.get_executor(), root, sink);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    // The lower-case method is deliberate input: it has to be accepted as GET.
    co_await origin->handle(Frame::request(1, "get", "/big.bin"));
    auto frames = co_await sink->exchange(1);
    // 600000 = 2 x 262144 + 75712, so three data frames stand between the head and the end.
    EXPECT_EQ(frames.size(), 5u);
    EXPECT_EQ(frames[0], Frame::response(1, 200, {{"content-type", "application/octet-stream"},
                                                  {"cache-control", "no-cache"},
                                                  {"x-content-type-options", "nosniff"}}));
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload.size(), 262144u);
    EXPECT_EQ(frames[3].as<Frame::Data>()->payload.size(), 75712u);
    EXPECT_EQ(frames[4], Frame::end(1));

    co_await origin->handle(Frame::request(2, "HEAD", "/a.txt"));
    frames = co_await sink->exchange(2);
    // HEAD sends the head and the end without data; the missing path below does the same, leaving
    // out even the error page.
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1], Frame::end(2));

    co_await origin->handle(Frame::request(3, "HEAD", "/nothing"));
    frames = co_await sink->exchange(3);
    EXPECT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].as<Frame::Response>()->status, 404);

    co_await origin->handle(Frame::request(4, "POST", "/a.txt"));
    frames = co_await sink->exchange(4);
    EXPECT_EQ(frames[0], Frame::response(4, 405, {{"content-type", "text/html; charset=utf-8"},
                                                  {"cache-control", "no-store"},
                                                  {"allow", "GET, HEAD"}}));
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload, Origin::errorPage(405, "静态目录只支持 GET 和 HEAD。"));

    co_await origin->handle(Frame::request(5, "GET", "/docs?a=1"));
    frames = co_await sink->exchange(5);
    EXPECT_EQ(frames[0].as<Frame::Response>()->status, 301);
    // The redirect keeps the query, and location comes after the other headers.
    EXPECT_EQ(frames[0].as<Frame::Response>()->headers.back(), (PreviewHeader{"location", "/docs/?a=1"}));
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload, Origin::errorPage(301, "已移动到 /docs/?a=1"));

    co_await origin->handle(Frame::request(6, "GET", "/empty/x.bin"));
    frames = co_await sink->exchange(6);
    // An empty file produces no data frame, just the head and the end.
    EXPECT_EQ(frames.size(), 2u);

    co_await origin->handle(Frame::webSocketOpen(7, "/ws"));
    // Read with next, because exchange waits for an end or error frame and a refused socket gets
    // only a close.
    auto refused = co_await sink->next();
    EXPECT_EQ(refused, Frame::webSocketClose(7, 1011, "静态目录不支持 WebSocket"));
    co_await origin->shutDown();
  });
}

TEST_F(StaticDirectoryOriginTest, UnreadableFilesAndAVanishedFolderAre404) {
  write(root / "locked.txt", "no");
  fs::permissions(root / "locked.txt", fs::perms::none);
  // Root can read a file whatever its permission bits say, so the locked case would prove nothing
  // there.
  const bool root_user = ::geteuid() == 0;
  auto sink = std::make_shared<RecordingSink>();
  auto origin = Origin::create(io.get_executor(), root, sink);
  // Creating an origin for a missing folder succeeds; the absence shows when a request is
  // answered.
  auto gone = Origin::create(io.get_executor(), base / "never-there", sink);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    if (!root_user) {
      co_await origin->handle(Frame::request(1, "GET", "/locked.txt"));
      auto frames = co_await sink->exchange(1);
      EXPECT_EQ(frames[0].as<Frame::Response>()->status, 404);
      EXPECT_EQ(frames[1].as<Frame::Data>()->payload, Origin::errorPage(404, "找不到这个文件。"));
    }
    co_await gone->handle(Frame::request(2, "GET", "/a.txt"));
    auto frames = co_await sink->exchange(2);
    EXPECT_EQ(frames[1].as<Frame::Data>()->payload, Origin::errorPage(404, "分享的目录已经不存在了。"));
    co_await origin->shutDown();
  });
}

TEST_F(StaticDirectoryOriginTest, AbortAndShutdownStopAnswers) {
  // 64 MiB makes 256 full data frames, enough for the abort to arrive while the answer is still
  // under way.
  write(root / "huge.bin", std::string(64 << 20, 'h'));
  auto sink = std::make_shared<RecordingSink>();
  auto origin = Origin::create(io.get_executor(), root, sink);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await origin->handle(Frame::request(1, "GET", "/huge.bin"));
    co_await sink->next();  // the head
    co_await origin->handle(Frame::abort(1));
    // The second long answer is cut off by shutDown and not by an abort. The request after that
    // must not produce a single frame.
    co_await origin->handle(Frame::request(2, "GET", "/huge.bin"));
    co_await origin->shutDown();
    co_await origin->handle(Frame::request(3, "GET", "/a.txt"));
    // Let anything still under way show itself.
    boost::asio::steady_timer settle(io, std::chrono::milliseconds(100));
    co_await settle.async_wait(boost::asio::use_awaitable);
    std::size_t bytes = 0;
    for (const auto& frame : sink->frames()) {
      EXPECT_NE(frame.id, 3);
      // A stopped answer sends no end frame, so the receiver never takes a partial body for a
      // complete one.
      EXPECT_FALSE(frame.as<Frame::End>()) << frame.id;
      if (auto* data = frame.as<Frame::Data>()) bytes += data->payload.size();
    }
    EXPECT_LT(bytes, std::size_t{64} << 20);
  });
}

TEST_F(StaticDirectoryOriginTest, ANewerRequestKeepsItsEntryWhenTheOlderOneFinishes) {
  write(root / "huge.bin", std::string(32 << 20, 'h'));
  auto sink = std::make_shared<RecordingSink>();
  auto origin = Origin::create(io.get_executor(), root, sink);
  testing::runCo(io, [&]() -> kit::Awaitable<void> {
    co_await origin->handle(Frame::request(1, "GET", "/a.txt"));
    // Reuses id 1 while the short answer may still be running, so the newer request takes over the
    // id.
    co_await origin->handle(Frame::request(1, "GET", "/huge.bin"));
    // The first answer's end (if it got that far) removes only its own entry: an abort of
    // id 1 still stops the second, long answer.
    std::size_t seen = 0;
    for (;;) {
      auto frame = co_await sink->next();
      // Only the long answer can send a full-size frame, as a.txt holds one byte; seeing one
      // proves that the second request is being served. The loop gives up at the eleventh other
      // frame.
      if (frame.as<Frame::Data>() && frame.as<Frame::Data>()->payload.size() == Frame::maxOutboundPayload) break;
      if (++seen > 10) break;
    }
    co_await origin->handle(Frame::abort(1));
    boost::asio::steady_timer settle(io, std::chrono::milliseconds(200));
    co_await settle.async_wait(boost::asio::use_awaitable);
    std::size_t bytes = 0;
    for (const auto& frame : sink->frames()) {
      if (auto* data = frame.as<Frame::Data>(); data && data->payload.size() == Frame::maxOutboundPayload) bytes += data->payload.size();
    }
    // The whole file would add up to exactly 32 MiB of full frames, so anything less shows that
    // the abort reached the newer answer.
    EXPECT_LT(bytes, std::size_t{32} << 20);
    co_await origin->shutDown();
  });
}

TEST_F(StaticDirectoryOriginTest, ALinkSwappedInAfterTheCheckIsNotFollowed) {
  write(root / "inner" / "page.txt", "inside");
  // The same file name exists outside, so an open that followed the swapped link would succeed and
  // the check below would notice.
  write(outside / "page.txt", "outside");
  auto resolved = Origin::resolve(realRoot, "/inner/page.txt");
  ASSERT_EQ(resolved, file("inner/page.txt"));
  // Between the check and the open, the folder becomes a link to the outside.
  fs::rename(root / "inner", root / "inner-moved");
  fs::create_symlink(outside, root / "inner");
  const auto& path = std::get<Resolution::File>(resolved.value).realPath;
  // The path was valid when it was resolved, so the refusal has to come from the open itself,
  // which must not rely on the earlier check.
  EXPECT_LT(Origin::openContained(realRoot, path), 0);
  // The same without the swap opens.
  fs::remove(root / "inner");
  fs::rename(root / "inner-moved", root / "inner");
  const int fd = Origin::openContained(realRoot, path);
  EXPECT_GE(fd, 0);
  // The descriptor belongs to the caller, who has to close it.
  if (fd >= 0) ::close(fd);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core::previewtest
