/*
 * Runs chunked uploads against real files in a temporary directory, calling the upload class
 * directly. An upload goes from begin, which creates a temporary file in the target directory,
 * through chunks that must arrive in order, to commit, which gives the file its final name. The
 * clock is a plain member of the fixture that tests move forward, so expiry needs no waiting.
 * Besides the failure codes, the tests count leftover temporary files, since a refused begin and a
 * cancelled or expired upload must leave none.
 */
#include "MobrelAgentCore/workspace/workspace_uploads.hpp"

#include "MobrelAgentCore/workspace/tests/workspace_test_support.hpp"
#include "testing/connector_test_support.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <limits>
#include <thread>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using protocol::WorkspaceError;
using Code = protocol::WorkspaceFailure::Code;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, so an empty result doesn't prove that the
// file exists.
std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using workspacetest::failureOf;

class WorkspaceUploadsTest : public ::testing::Test {
 protected:
  testing::TempDirectory temp{"mobrel-workspace-uploads"};
  fs::path dir = temp.path();
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
  // The callback reads the member each time, so a test moves the upload clock by changing `now`.
  WorkspaceUploads uploads{[this] { return now; }};
  std::size_t tempFiles() const {
    std::size_t n = 0;
    for (const auto& e : fs::directory_iterator(dir)) n += e.path().filename().string().starts_with(".mobrel-upload-");
    return n;
  }
};

TEST_F(WorkspaceUploadsTest, ChunksInOrderThenLandsUnderAFreeName) {
  std::ofstream(dir / "photo.jpg") << "1";
  std::ofstream(dir / "photo 2.jpg") << "2";
  const auto id = uploads.begin(dir.string(), "photo.jpg", 8);
  EXPECT_EQ(id.size(), 36u);
  EXPECT_TRUE(fs::exists(dir / (".mobrel-upload-" + id)));
  EXPECT_EQ(uploads.chunk(id, 0, "abcd"), 4);
  EXPECT_EQ(uploads.chunk(id, 0, "abcd"), 4);  // a repeat is answered, not written
  const auto ahead = failureOf([&] { uploads.chunk(id, 8, "x"); });
  EXPECT_EQ(ahead.detail, "offset 8 != received 4");
  // Bytes 2 to 5 overlap the 4 received but run past them, so this is neither a repeat nor the
  // next chunk.
  EXPECT_EQ(failureOf([&] { uploads.chunk(id, 2, "wxyz"); }).detail, "offset 2 != received 4");
  EXPECT_EQ(failureOf([&] { uploads.chunk(id, 4, "12345"); }).code, Code::tooLarge);
  EXPECT_EQ(failureOf([&] { uploads.chunk(id, -1, "x"); }).detail, "negative offset");
  EXPECT_EQ(failureOf([&] { uploads.commit(id); }).detail, "incomplete");
  // The refusals above left the upload as it was: it still stands at 4 and takes the rest.
  EXPECT_EQ(uploads.chunk(id, 4, "efgh"), 8);
  const auto landed = uploads.commit(id);
  EXPECT_EQ(landed, (dir / "photo 3.jpg").string());
  EXPECT_EQ(slurp(landed), "abcdefgh");
  // A second commit gives the same path and doesn't land another copy as "photo 4.jpg".
  EXPECT_EQ(uploads.commit(id), landed);  // remembered
  EXPECT_EQ(tempFiles(), 0u);
  EXPECT_EQ(failureOf([&] { uploads.chunk(id, 8, "x"); }).code, Code::uploadGone);
}

// The phone's offset is a signed 64-bit number: one whose chunk would end past the largest is
// refused without arithmetic that overflows, and the upload goes on.
TEST_F(WorkspaceUploadsTest, AnOffsetWhoseChunkEndsPastTheLargestIsInvalid) {
  constexpr auto largest = std::numeric_limits<std::int64_t>::max();
  const auto id = uploads.begin(dir.string(), "big.bin", 4);
  // These chunks would end at largest + 1, largest + 2 and largest + 2. The offsets also differ
  // from the 0 bytes received, but the range is what gets reported.
  for (const auto& [offset, bytes] : std::vector<std::pair<std::int64_t, std::string>>{
           {largest, "x"}, {largest - 2, "abcd"}, {largest - 3, std::string(5, 'y')}}) {
    const auto failure = failureOf([&] { uploads.chunk(id, offset, bytes); });
    EXPECT_EQ(failure.code, Code::invalid) << offset;
    EXPECT_EQ(failure.detail, "offset too large") << offset;
  }
  EXPECT_EQ(uploads.chunk(id, 0, "abcd"), 4);
  EXPECT_EQ(slurp(uploads.commit(id)), "abcd");
}

TEST_F(WorkspaceUploadsTest, RefusesBadBeginsAndLeavesNothing) {
  struct Case {
    std::string dir, name;
    std::int64_t size;
    Code code;
  };
  // A name of 256 bytes is one too long, and 2,147,483,649 is one more than the 2^31 bytes
  // accepted at the end. A negative size is reported as tooLarge, not as invalid.
  const std::vector<Case> cases = {
      {dir.string(), "", 1, Code::invalid},
      {dir.string(), "..", 1, Code::invalid},
      {dir.string(), "a/b", 1, Code::invalid},
      {dir.string(), std::string(256, 'n'), 1, Code::invalid},
      {dir.string(), "x", -1, Code::tooLarge},
      {dir.string(), "x", 2'147'483'649, Code::tooLarge},
      {"relative", "x", 1, Code::invalid},
      {(dir / "missing").string(), "x", 1, Code::notFound},
  };
  for (const auto& c : cases) EXPECT_EQ(failureOf([&] { uploads.begin(c.dir, c.name, c.size); }).code, c.code) << c.name;
  EXPECT_EQ(tempFiles(), 0u);
  // Comes after the count, because this begin succeeds and creates a temporary file.
  EXPECT_NO_THROW(uploads.begin(dir.string(), "x", 2'147'483'648));
}

TEST_F(WorkspaceUploadsTest, AnEmptyUploadLandsAtOnce) {
  const auto id = uploads.begin(dir.string(), "empty.txt", 0);
  // The 0 bytes received equal the declared size, so commit works without a single chunk.
  EXPECT_EQ(uploads.commit(id), (dir / "empty.txt").string());
  EXPECT_EQ(fs::file_size(dir / "empty.txt"), 0u);
}

TEST_F(WorkspaceUploadsTest, SixteenAtOnceAndIdleOnesExpire) {
  std::vector<std::string> ids;
  for (int i = 0; i < 16; ++i) ids.push_back(uploads.begin(dir.string(), "f" + std::to_string(i), 1));
  EXPECT_EQ(failureOf([&] { uploads.begin(dir.string(), "g", 1); }).detail, "too many uploads");
  uploads.chunk(ids[0], 0, "x");
  uploads.commit(ids[0]);
  EXPECT_NO_THROW(ids.push_back(uploads.begin(dir.string(), "g", 1)));

  // Ten minutes and one second later the open uploads have expired, and so has the remembered
  // result of ids[0], whose commit can no longer be repeated.
  now += 601s;
  EXPECT_EQ(failureOf([&] { uploads.chunk(ids[1], 0, "x"); }).code, Code::uploadGone);
  EXPECT_EQ(failureOf([&] { uploads.commit(ids[0]); }).code, Code::uploadGone);
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkspaceUploadsTest, ABusyUploadRefusesASecondWriterAndCancellingEndsIt) {
  const auto id = uploads.begin(dir.string(), "slow.bin", 8);
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  // Runs inside chunk() on the writer thread and holds it there. A promise can be set only once,
  // so the hook is removed before the next calls.
  uploads.writeChunkHook = [&] {
    entered.set_value();
    released.wait();
  };
  std::thread writer([&] {
    const auto failure = failureOf([&] { uploads.chunk(id, 0, "abcd"); });
    EXPECT_EQ(failure.code, Code::uploadGone);  // cancelled while writing
  });
  entered.get_future().wait();
  uploads.writeChunkHook = nullptr;
  EXPECT_EQ(failureOf([&] { uploads.chunk(id, 0, "abcdefgh"); }).detail, "busy");
  EXPECT_EQ(failureOf([&] { uploads.commit(id); }).detail, "busy");
  // Has to return while the writer is still held, because the release comes after it; waiting for
  // the writer here would block for good.
  uploads.cancelAll();
  release.set_value();
  writer.join();
  EXPECT_EQ(tempFiles(), 0u);
}

TEST_F(WorkspaceUploadsTest, ALinkSwappedInForTheTemporaryFileIsNotFollowed) {
  const auto outside = dir / "outside.txt";
  std::ofstream(outside) << "untouched";
  const auto id = uploads.begin(dir.string(), "x.bin", 4);
  const auto temp = dir / (".mobrel-upload-" + id);
  // The temporary name is made to lead to outside.txt, so a write that followed it would change
  // that file.
  fs::remove(temp);
  fs::create_symlink(outside, temp);
  EXPECT_EQ(failureOf([&] { uploads.chunk(id, 0, "evil"); }).code, Code::failed);
  EXPECT_EQ(slurp(outside), "untouched");
}

TEST_F(WorkspaceUploadsTest, TheTimedSweepRunsWhileUploadsExist) {
  std::vector<std::function<void()>> due;
  auto timed = std::make_shared<WorkspaceUploads>(
      [this] { return now; }, [&](std::chrono::seconds delay, std::function<void()> job) {
        EXPECT_EQ(delay, 60s);
        due.push_back(std::move(job));
      });
  timed->begin(dir.string(), "a", 1);
  timed->begin(dir.string(), "b", 1);
  ASSERT_EQ(due.size(), 1u);  // one timer at a time
  now += 601s;
  // The list is cleared before the job runs, so anything left in `due` afterwards was scheduled by
  // the job itself.
  auto job = std::move(due.back());
  due.clear();
  job();
  EXPECT_EQ(tempFiles(), 0u);
  EXPECT_TRUE(due.empty());  // nothing left: the timer stops
}

TEST(WorkspaceUploadNamesTest, CandidatesStayWithinTheNameLimit) {
  EXPECT_EQ(WorkspaceUploads::candidateName("report.pdf", 1), "report.pdf");
  EXPECT_EQ(WorkspaceUploads::candidateName("report.pdf", 2), "report 2.pdf");
  EXPECT_EQ(WorkspaceUploads::candidateName("Makefile", 2), "Makefile 2");
  EXPECT_EQ(WorkspaceUploads::candidateName("archive.tar.gz", 2), "archive.tar 2.gz");
  const std::string longName = std::string(251, 'a') + ".txt";
  // 251 + 4 = 255 bytes already fill the limit; " 17" and ".txt" take 7, so the stem is cut to
  // 248.
  const auto cut = WorkspaceUploads::candidateName(longName, 17);
  EXPECT_EQ(cut.size(), 255u);
  EXPECT_TRUE(cut.ends_with(" 17.txt"));
  const std::string wide = std::string(250, 'a') + "\xC3\xA9" + ".txt";  // a two-byte letter at the cut
  EXPECT_LE(WorkspaceUploads::candidateName(wide, 2).size(), 255u);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
