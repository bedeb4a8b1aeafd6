// Transcript images and the phone's images: the attachment id rules, uploading each image
// once (and never one the phone sent), the index and the key surviving a restart, and the
// inbox's folders, names, failures and cleanup.
#include "MobrelAgentCore/artifacts/attachment_inbox.hpp"
#include "MobrelAgentCore/artifacts/message_attachment_uploader.hpp"
#include "MobrelAgentCore/artifacts/tests/artifact_test_support.hpp"
#include "testing/run_co.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include <sys/stat.h>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

namespace fs = std::filesystem;
using namespace testsupport;
using mobrel::testing::runCo;

// One agent message with the given images and no attachments yet; resolving is what fills those
// in.
kit::TranscriptEntry entryWith(std::vector<kit::ImageSource> images, std::string id = "m1") {
  kit::TranscriptEntry entry;
  entry.message.id = std::move(id);
  entry.message.role = protocol::Message::Role::agent;
  entry.images = std::move(images);
  return entry;
}

// Each test has its own folder, which holds the key and the index. A restart is therefore just a
// second make() on the same folder: the new service knows only what the first one left on disk.
class AttachmentUploaderTest : public ::testing::Test {
 protected:
  void SetUp() override { root = makeTemporaryFolder("attachments"); }
  void TearDown() override { fs::remove_all(root); }

  // No blocking pool is given, so file work runs inline, and time comes from the manual clock,
  // which moves only when a test moves it.
  std::shared_ptr<MessageAttachmentUploader> make() {
    return MessageAttachmentUploader::create(MessageAttachmentUploader::Options{
        .indexURL = root / "state" / "attachment-index.json",
        .uploader = uploader.make(),
        .now = [this] { return clock.now(); },
        .executor = io.get_executor(),
    });
  }
  // Runs the context until the call has ended. It queues uploads without performing them, so tests
  // look at `pending` here and at the recorder after drain().
  kit::ResolvedAttachments resolve(MessageAttachmentUploader& service, std::vector<kit::TranscriptEntry> entries) {
    kit::ResolvedAttachments out;
    runCo(io, [&]() -> kit::Awaitable<void> { out = co_await service.resolveAttachments(entries, "agent-1"); });
    return out;
  }
  void drain(MessageAttachmentUploader& service) {
    runCo(io, [&]() -> kit::Awaitable<void> { co_await service.drain(); });
  }

  boost::asio::io_context io;
  kit::ManualClock clock;
  RecordingUploader uploader;
  fs::path root;
};

// Each make() here is a new service whose predecessor is already gone, so equal ids can only come
// from the key on disk.
TEST_F(AttachmentUploaderTest, IdsAreKeyedPerAgentStableAcrossRestartsAndTheKeyIsPrivate) {
  const auto bytes = smallPNG(8, 8);
  const auto first = make()->attachmentId("agent-1", bytes);
  // 22 base64url characters carry at most 132 bits, so the id is a shortened form of the 256-bit
  // HMAC.
  EXPECT_EQ(first.size(), 22u);
  EXPECT_EQ(make()->attachmentId("agent-1", bytes), first);
  EXPECT_NE(make()->attachmentId("agent-2", bytes), first);
  // The test does not make the "state" folder itself; creating the service did, and it put the key
  // beside the index.
  const auto keyFile = root / "state" / "attachment-id-key";
  EXPECT_EQ(fs::file_size(keyFile), 32u);
  struct stat status {};
  ASSERT_EQ(::stat(keyFile.c_str(), &status), 0);
  // The mask strips the file type bits, leaving only the permissions to compare.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // A key of the wrong length is replaced, so ids change.
  writeFile(keyFile, std::string(31, 'k'));
  // The service replaces the 31-byte key instead of using or padding it, at the price of losing
  // all earlier ids.
  EXPECT_NE(make()->attachmentId("agent-1", bytes), first);
  EXPECT_EQ(fs::file_size(keyFile), 32u);
}

TEST_F(AttachmentUploaderTest, AnImageIsQueuedUploadedOnceAndAttachedFromTheIndexAfterARestart) {
  const auto png = smallPNG(20, 10);
  writeFile(root / "shot.png", png);
  auto service = make();
  // The same bytes once as a path and once inline. Ids depend on content and agent, not on the
  // source, so both give one id.
  const std::vector<kit::ImageSource> images{kit::ImageSource::file((root / "shot.png").string()),
                                             kit::ImageSource::data(png, "image/png")};
  auto first = resolve(*service, {entryWith(images)});
  // One flag for each message: true says that an image still waits for its upload, and the message
  // goes out without attachments meanwhile.
  ASSERT_EQ(first.pending, std::vector<bool>{true});
  EXPECT_FALSE(first.messages[0].attachments.has_value());
  drain(*service);
  ASSERT_EQ(uploader.count(), 1u) << "the same image twice in a message is one upload";
  const auto id = service->attachmentId("agent-1", png);
  EXPECT_EQ(uploader.uploads[0].id, id);

  auto second = resolve(*service, {entryWith(images)});
  EXPECT_EQ(second.pending, std::vector<bool>{false});
  ASSERT_TRUE(second.messages[0].attachments);
  // The 20 by 10 image is small enough to go up unchanged, so the size equals that of the PNG. The
  // two equal sources also give a single attachment.
  EXPECT_EQ(*second.messages[0].attachments,
            (std::vector<protocol::MessageAttachment>{{id, "image/png", static_cast<std::int64_t>(png.size()), 20, 10}}));

  // The new service has an empty memory, so `pending` being false shows that the entry was read
  // back from the index file.
  auto restarted = make();
  auto third = resolve(*restarted, {entryWith(images)});
  EXPECT_EQ(third.pending, std::vector<bool>{false});
  EXPECT_EQ(uploader.count(), 1u);
}

TEST_F(AttachmentUploaderTest, AtMostFourImagesOfAMessageAreQueuedAndUnreadableOnesAreLeftOut) {
  std::vector<kit::ImageSource> images;
  // Shades 0, 10 up to 50 give six different files. Equal ones would share an id and the limit of
  // four would not be reached.
  for (int i = 0; i < 6; ++i) images.push_back(kit::ImageSource::data(smallPNG(4, 4, i * 10), "image/png"));
  auto service = make();
  EXPECT_EQ(resolve(*service, {entryWith(images)}).pending, std::vector<bool>{true});
  drain(*service);
  EXPECT_EQ(uploader.count(), 4u);

  // The image type is claimed but the bytes do not decode. That comes out only at upload time, so
  // the first resolve still reports the image as pending.
  const std::string text = "no picture here";
  const kit::ImageSource broken = kit::ImageSource::data(protocol::Bytes(text.begin(), text.end()), "image/png");
  EXPECT_EQ(resolve(*service, {entryWith({broken}, "m2")}).pending, std::vector<bool>{true});
  drain(*service);
  EXPECT_EQ(uploader.count(), 4u);
  // After the failed decode the image is remembered as unusable; otherwise the message would stay
  // pending for good.
  EXPECT_EQ(resolve(*service, {entryWith({broken}, "m2")}).pending, std::vector<bool>{false});
}

TEST_F(AttachmentUploaderTest, AnImageThePhoneSentIsNeverUploadedBack) {
  const auto png = smallPNG(16, 16);
  auto service = make();
  const auto images = std::vector<kit::ImageSource>{kit::ImageSource::data(png, "image/png")};
  // The order matters: the image is queued first and registered afterwards, so registering must
  // also keep an upload that already waits from being sent.
  EXPECT_EQ(resolve(*service, {entryWith(images)}).pending, std::vector<bool>{true});
  // Size 99 and the absent dimensions differ from the real PNG, so the equality below holds only
  // if the phone's own record is handed back, id included, rather than one rebuilt from the bytes.
  const protocol::MessageAttachment phone{"phone-upload-1", "image/png", 99, std::nullopt, std::nullopt};
  runCo(io, [&]() -> kit::Awaitable<void> {
    // The expiry lies a week ahead of the manual clock, so the entry is still valid at the resolve
    // below.
    co_await service->registerUploaded(png, phone, "agent-1", clock.now() + std::chrono::hours(24 * 7));
  });
  drain(*service);
  EXPECT_EQ(uploader.count(), 0u);
  auto resolved = resolve(*service, {entryWith(images)});
  ASSERT_TRUE(resolved.messages[0].attachments);
  EXPECT_EQ(resolved.messages[0].attachments->at(0), phone);
}

TEST_F(AttachmentUploaderTest, OnlyAVersion2IndexLoadsAndABadEntryIsDroppedAlone) {
  // loadIndex is called without a service here, so the test has to make the folder.
  fs::create_directories(root / "state");
  const auto path = root / "state" / "attachment-index.json";
  const std::string entry = R"({"attachment":{"artifactId":"A","contentType":"image/png","size":1},"expiresAt":"2026-02-01T00:00:00Z"})";
  // The entry is well formed and loads under version 2 below, so the version alone makes this
  // index read as empty.
  writeFile(path, std::string(R"({"version":1,"entries":{"A":)") + entry + "}}");
  EXPECT_TRUE(MessageAttachmentUploader::loadIndex(path).empty());
  // B has neither content type, size nor expiry. It must go without taking A along, as losing A
  // would mean uploading its image again.
  writeFile(path, std::string(R"({"version":2,"entries":{"A":)") + entry + R"(,"B":{"attachment":{"artifactId":"B"}}}})");
  const auto index = MessageAttachmentUploader::loadIndex(path);
  ASSERT_EQ(index.size(), 1u);
  EXPECT_EQ(index.at("A").attachment.artifactId, "A");
  writeFile(path, std::string("[broken"));
  EXPECT_TRUE(MessageAttachmentUploader::loadIndex(path).empty());
  // The broken file is kept under a second name with its content unchanged.
  EXPECT_EQ(readFile(root / "state" / "attachment-index.json.corrupt"), "[broken");
}

// The inbox gets its downloads from the `uploads` map and reports registrations to `registered`,
// so no relay or uploader takes part unless a test builds its own inbox.
class AttachmentInboxTest : public ::testing::Test {
 protected:
  void SetUp() override { root = makeTemporaryFolder("inbox"); }
  void TearDown() override { fs::remove_all(root); }

  AttachmentInbox make(bool withRegister = true) {
    // Left empty when withRegister is false: the inbox has to work without anyone to register
    // with.
    AttachmentInbox::RegisterFunction registerFunction;
    if (withRegister) {
      registerFunction = [this](protocol::Bytes, protocol::MessageAttachment attachment, std::string,
                                kit::Clock::WallTime) -> kit::Awaitable<void> {
        registered.push_back(attachment.artifactId);
        co_return;
      };
    }
    return AttachmentInbox(
        root / "attachments",
        [this](std::string id) -> kit::Awaitable<AttachmentInbox::Download> {
          // A relay error carries a text meant for the user, which the inbox passes on. An id that
          // is merely absent from the map gives a plain runtime_error instead.
          if (id == "missing") throw RelayAPIError(404, "图片已过期或不存在");
          auto found = uploads.find(id);
          if (found == uploads.end()) throw std::runtime_error("no such upload");
          co_return found->second;
        },
        std::move(registerFunction), [this] { return clock.now(); });
  }
  kit::LocalImages receive(AttachmentInbox& inbox, const std::string& commandId,
                           std::vector<protocol::MessageAttachment> attachments) {
    kit::LocalImages files;
    runCo(io, [&]() -> kit::Awaitable<void> { files = co_await inbox.receive(commandId, attachments, "agent-1"); });
    return files;
  }
  // Catches the inbox's own error type only, so another exception fails the test. The text for
  // success matches no expected message and makes the comparison fail readably.
  std::string failureOf(AttachmentInbox& inbox, const std::string& commandId,
                        std::vector<protocol::MessageAttachment> attachments) {
    try {
      receive(inbox, commandId, std::move(attachments));
    } catch (const AttachmentInboxError& error) {
      return error.what();
    }
    return "(no failure)";
  }
  // The size is a fixed 1. The inbox does not hold it against the download: three bytes are
  // accepted under it below.
  static protocol::MessageAttachment attachment(std::string id, std::string type) {
    return {std::move(id), std::move(type), 1, std::nullopt, std::nullopt};
  }

  boost::asio::io_context io;
  kit::ManualClock clock;
  fs::path root;
  std::map<std::string, AttachmentInbox::Download> uploads;
  std::vector<std::string> registered;
};

TEST_F(AttachmentInboxTest, CommandIdsAreCheckedBeforeAnythingIsTouched) {
  // 128 characters is the longest id allowed; 129 is in the refused list. The id becomes a folder
  // name, hence the refusal of slashes, a leading dot and non-ASCII letters.
  EXPECT_TRUE(AttachmentInbox::isValidCommandId(std::string(128, 'a')));
  EXPECT_TRUE(AttachmentInbox::isValidCommandId("Cmd-1_2.3"));
  for (const std::string& bad : {std::string(), std::string(".hidden"), std::string("a/b"), std::string("a b"),
                                std::string("caf\xC3\xA9"), std::string(129, 'a'), std::string("..")}) {
    EXPECT_FALSE(AttachmentInbox::isValidCommandId(bad)) << bad;
  }
  auto inbox = make();
  EXPECT_EQ(failureOf(inbox, "../x", {attachment("a", "image/png")}), "命令 id 不合法，无法接收图片");
  // Five attachments, one more than allowed, are refused as a whole; the first four are not taken.
  EXPECT_EQ(failureOf(inbox, "c1", std::vector<protocol::MessageAttachment>(5, attachment("a", "image/png"))),
            "一次最多发 4 张图");
  EXPECT_TRUE(receive(inbox, "c1", {}).empty());
  // Neither the refused calls nor the empty list created the inbox folder, so the checks come
  // before any file work.
  EXPECT_FALSE(fs::exists(root / "attachments"));
}

TEST_F(AttachmentInboxTest, ImagesAreSavedInOrderWithExtensionsFromTheirTypesAndRegistered) {
  // Three downloads have a type that says nothing about images, so their extensions depend on what
  // the attachment declares.
  uploads["a"] = {{1, 2, 3}, "application/octet-stream"};
  uploads["b"] = {{4, 5}, "application/octet-stream"};
  uploads["c"] = {{6}, "image/webp"};
  uploads["d"] = {{7}, "application/octet-stream"};
  auto inbox = make();
  const auto files = receive(inbox, "cmd-1",
                             {attachment("a", "image/jpeg; q=1"), attachment("b", "  IMAGE/PNG "),
                              attachment("c", "text/plain"), attachment("d", "")});
  const auto folder = root / "attachments" / "cmd-1";
  // The declared type counts first, without parameters, spaces or case: "  IMAGE/PNG " gives
  // 2.png. If it is no image type the download's type is used, so "text/plain" with image/webp
  // gives 3.webp. With neither, the file is 4.bin. Numbers start at 1 and follow the order sent.
  EXPECT_EQ(files, (kit::LocalImages{folder / "1.jpg", folder / "2.png", folder / "3.webp", folder / "4.bin"}));
  EXPECT_EQ(readFile(folder / "1.jpg"), std::string("\x01\x02\x03"));
  EXPECT_EQ(registered, (std::vector<std::string>{"a", "b", "c", "d"}));

  // A second receive for the command starts from an empty folder.
  receive(inbox, "cmd-1", {attachment("c", "image/gif")});
  // Four files were there before; one left shows that the folder was emptied and 2.png to 4.bin
  // did not stay beside the new image.
  EXPECT_EQ(std::distance(fs::directory_iterator(folder), fs::directory_iterator()), 1);
  EXPECT_TRUE(fs::exists(folder / "1.gif"));
}

TEST_F(AttachmentInboxTest, AFailedDownloadLeavesNoFolderAndRegistersNothing) {
  uploads["a"] = {{1}, "image/png"};
  auto inbox = make();
  // The first image downloads well and the second fails. The whole folder must go, and the good
  // image must not be registered, so registering has to wait until every download has succeeded.
  EXPECT_EQ(failureOf(inbox, "cmd-2", {attachment("a", "image/png"), attachment("missing", "image/png"),
                                       attachment("a", "image/png")}),
            "图片下载失败：图片已过期或不存在");
  EXPECT_FALSE(fs::exists(root / "attachments" / "cmd-2"));
  EXPECT_TRUE(registered.empty());
  auto unregistered = make(false);
  EXPECT_EQ(receive(unregistered, "cmd-3", {attachment("a", "image/png")}).size(), 1u);
  EXPECT_TRUE(registered.empty());
}

TEST_F(AttachmentInboxTest, CleanupDeletesFoldersOlderThanSevenDaysOnly) {
  auto inbox = make();
  inbox.removeExpired();  // no inbox folder yet: nothing happens
  for (const std::string name : {"old", "young", ".hidden"}) fs::create_directories(root / "attachments" / name);
  // Sets access and modification time, in whole seconds, relative to the manual clock that the
  // inbox also uses. It runs after the folders are made, since creating them stamps them with the
  // real time.
  const auto age = [&](const std::string& name, std::chrono::hours hours) {
    const auto when = std::chrono::system_clock::to_time_t(clock.now() - hours);
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "attachments" / name).c_str(), times, 0), 0);
  };
  // Eight days is past the limit of seven and six days is within it; the hidden folder is far past
  // it and still stays, because names with a leading dot are skipped.
  age("old", std::chrono::hours(24 * 8));
  age("young", std::chrono::hours(24 * 6));
  age(".hidden", std::chrono::hours(24 * 30));
  inbox.removeExpired();
  EXPECT_FALSE(fs::exists(root / "attachments" / "old"));
  EXPECT_TRUE(fs::exists(root / "attachments" / "young"));
  EXPECT_TRUE(fs::exists(root / "attachments" / ".hidden"));
}

// The relay as the inbox downloads from it: a session that only counts requests.
struct CountingSession final : RelayHTTPSession {
  // Counts what actually reaches the transport, which is how the test below tells an id refused
  // beforehand from one the relay did not know.
  int requests = 0;
  kit::Awaitable<RelayHTTPResponse> perform(RelayHTTPRequest) override {
    ++requests;
    co_return RelayHTTPResponse{.status = 404, .headers = {}, .body = "{}"};
  }
};

TEST_F(AttachmentInboxTest, APhonesArtifactIdMustBeAPlainIdBeforeItIsPutIntoARelayURL) {
  auto session = std::make_shared<CountingSession>();
  std::optional<RelayCredentials> credentials =
      RelayCredentials{.relayURL = "http://127.0.0.1:9", .agentId = "agent-1", .agentToken = "token"};
  // The credentials are captured by reference and asked for at download time, so resetting them
  // later in the test takes effect on the same inbox.
  auto download = AttachmentInbox::relayDownload(
      [&]() -> kit::Awaitable<std::optional<RelayCredentials>> { co_return credentials; },
      [&](const std::string& url) { return RelayAPI(url, session); });
  AttachmentInbox inbox(root / "attachments", download, nullptr, [this] { return clock.now(); });
  // Put into a URL as they are, these would change its path or start a query, and so address
  // something other than an artifact.
  for (const std::string id : {"../agent/artifacts/x", "a/b", "..", "a?b"}) {
    EXPECT_EQ(failureOf(inbox, "cmd-1", {attachment(id, "image/png")}), "图片下载失败：id 含有不允许的字符，未发送请求")
        << id;
  }
  EXPECT_EQ(session->requests, 0);
  // The answer is a 404 with an empty JSON object, so the wording about an expired image cannot
  // come from the body. The count of 1 shows that a plain id does get through.
  EXPECT_EQ(failureOf(inbox, "cmd-1", {attachment("gone", "image/png")}), "图片下载失败：图片已过期或不存在");
  EXPECT_EQ(session->requests, 1);
  credentials.reset();
  EXPECT_EQ(failureOf(inbox, "cmd-1", {attachment("gone", "image/png")}), "图片下载失败：尚未配对手机");
  // Neither the refused ids, the 404 nor the missing pairing leaves the command's folder behind.
  EXPECT_FALSE(fs::exists(root / "attachments" / "cmd-1"));
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
