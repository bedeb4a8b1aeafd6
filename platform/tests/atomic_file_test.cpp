/*
 * Runs the file and folder helpers on a real temporary tree and judges them by what is left on
 * disk: modes, bytes, names and stray temporaries. The tests work below the fixture's root(),
 * where "home" also lives, so the checks for strays list it as expected. The tests of left
 * temporaries fork real processes, because a temporary's name carries its writer's process id and
 * the outcome depends on whether that process still runs. Checks that need a folder of another
 * owner, or a second user, run only as root.
 */
#include "platform/atomic_file.hpp"
#include "platform/paths.hpp"
#include "platform/tests/temp_home.hpp"
#include "testing/fifo_trap.hpp"
#include "testing/forked_copy.hpp"
#include "testing/run_co.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <vector>

namespace mobrel::platform {
namespace MOBREL_UNITY_ID {

using testing::ScopedUmask;
using testing::TempHome;
namespace fs = std::filesystem;

using AtomicFile = TempHome;

// The mode has to be exact in both directions. Under umask 0077 a plain creation with 0644 would
// end as 0600, and under 0777 a request for 0600 would end as 0.
TEST_F(AtomicFile, CreatesWithExactlyTheRequestedModeWhateverTheUmask) {
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case c : {Case{0, 0600}, Case{0077, 0644}, Case{0022, 0600}, Case{0777, 0600}}) {
    ScopedUmask mask(c.umask);
    // The numbers are printed in decimal, so umask 0077 with mode 0644 gives "file-63-420". Each
    // case has a name of its own and therefore creates its file instead of replacing one.
    const fs::path file = root() / ("file-" + std::to_string(c.umask) + "-" + std::to_string(c.mode));
    writeFileAtomically(file, "secret", c.mode);
    EXPECT_EQ(modeOf(file), c.mode) << "umask " << std::oct << c.umask;
    EXPECT_EQ(contentsOf(file), "secret");
  }
}

// One thread reads without pause while the main thread replaces the file. The two contents differ
// in both length and letter, so a truncated or mixed read equals neither of them.
TEST_F(AtomicFile, ReplacingNeverShowsAPartialFile) {
  const fs::path file = root() / "state.json";
  const std::string a(256 * 1024, 'a');
  const std::string b(128 * 1024, 'b');
  // Written before the reader starts, so that a missing file can only mean a gap during a
  // replacement and is rightly counted as torn.
  writeFileAtomically(file, a);
  std::atomic<bool> stop{false};
  std::atomic<int> torn{0};
  std::atomic<int> reads{0};
  std::thread reader([&] {
    while (!stop.load()) {
      const auto seen = readFileIfExists(file);
      ++reads;
      if (!seen || (*seen != a && *seen != b)) ++torn;
    }
  });
  // Even turns write b and odd turns write a, so every turn changes the content; the first
  // replaces the a written above, and turn 59 leaves a.
  for (int i = 0; i < 60; ++i) writeFileAtomically(file, i % 2 ? a : b);
  while (reads.load() < 10) std::this_thread::yield();
  // Set only after at least ten reads; otherwise sixty quick writes could finish before the reader
  // had looked, and zero torn reads would prove nothing.
  stop = true;
  reader.join();
  EXPECT_EQ(torn.load(), 0) << "a reader saw a missing or half-written file";
  EXPECT_TRUE(strayFiles(root(), {"home", "state.json"}).empty()) << "temporary files were left behind";
}

TEST_F(AtomicFile, FailureKeepsTheOldFileAndLeavesNoTemporary) {
  // The target is a non-empty folder: the final rename fails after everything was written.
  const fs::path target = root() / "occupied";
  // The inner folder also serves as the witness: it must still be there after the failed write.
  fs::create_directories(target / "inside");
  EXPECT_THROW(writeFileAtomically(target, "new"), FileError);
  EXPECT_TRUE(fs::is_directory(target / "inside"));
  EXPECT_TRUE(strayFiles(root(), {"home", "occupied"}).empty());

  // A missing folder: nothing is created.
  EXPECT_THROW(writeFileAtomically(root() / "missing" / "file", "x"), FileError);
  EXPECT_FALSE(fs::exists(root() / "missing"));
}

// The rename acts on the name "link" itself, so the link gives way to a regular file and the file
// it pointed to keeps its bytes.
TEST_F(AtomicFile, ReplacesASymlinkInsteadOfWritingThroughIt) {
  const fs::path elsewhere = root() / "elsewhere";
  writeFileAtomically(elsewhere, "untouched");
  fs::create_symlink(elsewhere, root() / "link");
  writeFileAtomically(root() / "link", "replaced");
  EXPECT_EQ(contentsOf(elsewhere), "untouched");
  EXPECT_FALSE(fs::is_symlink(root() / "link"));
  EXPECT_EQ(contentsOf(root() / "link"), "replaced");
}

// Covers three cases: missing folders are created 0700 at each level, an existing wide folder is
// narrowed from 0777 to 0700, and a path that is or passes through a plain file throws.
TEST_F(AtomicFile, PrivateDirectoriesAre0700AndRefuseNonFolders) {
  ScopedUmask mask(0022);
  const fs::path nested = root() / "a" / "b" / "c";
  ensurePrivateDirectory(nested);
  EXPECT_EQ(modeOf(root() / "a"), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);

  fs::create_directories(root() / "wide");
  fs::permissions(root() / "wide", fs::perms::all);
  ensurePrivateDirectory(root() / "wide");
  EXPECT_EQ(modeOf(root() / "wide"), 0700u) << "an existing folder of ours was not narrowed";

  writeFileAtomically(root() / "plain", "x");
  EXPECT_THROW(ensurePrivateDirectory(root() / "plain"), FileError);
  EXPECT_THROW(ensurePrivateDirectory(root() / "plain" / "below"), FileError);

  // Only root can give a folder to another user, so the refusal of a foreign owner is checked only
  // then.
  if (::geteuid() == 0) {
    fs::create_directories(root() / "theirs");
    ASSERT_EQ(::chown((root() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_THROW(ensurePrivateDirectory(root() / "theirs"), FileError);
  }
}

// This variant has a single place for the damaged bytes: an earlier ".corrupt" copy is
// overwritten. It returns false when there is no file to move.
TEST_F(AtomicFile, SetAsideKeepsTheDamagedBytes) {
  const fs::path file = root() / "store.json";
  EXPECT_FALSE(setAsideCorruptFile(file));
  writeRaw(file, "{broken");
  writeRaw(root() / "store.json.corrupt", "older");
  EXPECT_TRUE(setAsideCorruptFile(file));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(contentsOf(root() / "store.json.corrupt"), "{broken");
}

// Here earlier copies are kept instead. The first goes to ".damaged", and later ones take the next
// number, starting at ".damaged.2".
TEST_F(AtomicFile, ADamagedFileGoesAsideBesideItselfAndNeverOverAnEarlierCopy) {
  const fs::path file = root() / "store.json";
  EXPECT_EQ(setAsideDamagedFile(file), std::nullopt);
  // Each turn puts a new file under the same name, so the second and third find the earlier copies
  // in their way.
  for (const std::string bytes : {"first", "second", "third"}) {
    writeRaw(file, bytes);
    const auto aside = setAsideDamagedFile(file);
    ASSERT_TRUE(aside);
    EXPECT_EQ(aside->parent_path(), root());
    EXPECT_EQ(contentsOf(*aside), bytes);
    EXPECT_FALSE(fs::exists(file));
  }
  EXPECT_EQ(contentsOf(root() / "store.json.damaged"), "first");
  EXPECT_EQ(contentsOf(root() / "store.json.damaged.2"), "second");
  EXPECT_EQ(contentsOf(root() / "store.json.damaged.3"), "third");
}

// Under umask 000 a folder made here is still 0700; one that was there keeps its mode.
TEST_F(AtomicFile, MissingFoldersAreMadePrivateWhateverTheUmaskAndOthersAreLeft) {
  ScopedUmask mask(0);
  fs::create_directories(root() / "shared");
  // These bits add up to 0755. They are set explicitly because under umask 0 the folder was
  // created 0777.
  fs::permissions(root() / "shared", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
  createMissingPrivateFolders(root() / "shared" / "a" / "b");
  EXPECT_EQ(modeOf(root() / "shared"), 0755u);
  EXPECT_EQ(modeOf(root() / "shared" / "a"), 0700u);
  EXPECT_EQ(modeOf(root() / "shared" / "a" / "b"), 0700u);
  writeRaw(root() / "plain", "x");
  EXPECT_THROW(createMissingPrivateFolders(root() / "plain" / "below"), FileError);
}

// Only write access for others counts. 0755 lets them read and stays as it is, while 0770, 0777
// and 0702 are narrowed to 0700 and reported.
TEST_F(AtomicFile, AnOwnFolderOthersCouldWriteIsNarrowedAndNamed) {
  struct Case {
    mode_t mode;
    bool named;
    std::string_view who;
  };
  // When both the group and others can write, as with 0777, the note names the wider circle,
  // "every user". 0702 shows that others' write bit alone is enough for that.
  for (const auto& [mode, named, who] : {Case{0700, false, ""}, Case{0755, false, ""}, Case{0770, true, "its group"},
                                         Case{0777, true, "every user"}, Case{0702, true, "every user"}}) {
    SCOPED_TRACE(mode);
    const fs::path folder = root() / ("f" + std::to_string(mode));
    fs::create_directories(folder);
    // A chmod is not subject to the umask, so the folder has exactly the mode under test, which
    // creation alone would not ensure.
    ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
    const auto note = mendOwnFolder(folder);
    EXPECT_EQ(note.has_value(), named);
    if (note) {
      EXPECT_NE(note->find(folder.string()), std::string::npos) << *note;
      EXPECT_NE(note->find(who), std::string::npos) << *note;
      EXPECT_EQ(modeOf(folder), 0700u);
    } else {
      EXPECT_EQ(modeOf(folder), mode);
    }
  }
  // A missing folder is no error and gives no note, unlike a plain file in its place, which
  // throws.
  EXPECT_EQ(mendOwnFolder(root() / "missing"), std::nullopt);
  writeRaw(root() / "plain", "x");
  EXPECT_THROW(mendOwnFolder(root() / "plain"), FileError);
  if (::geteuid() == 0) {
    fs::create_directories(root() / "theirs");
    ASSERT_EQ(::chown((root() / "theirs").c_str(), 65534, 65534), 0);
    EXPECT_THROW(mendOwnFolder(root() / "theirs"), FileError);
  }
}

// 2048 bytes pass under a limit of 4096. Under 1024 the read throws EFBIG and does not hand back
// the first part, which a caller could take for the whole file.
TEST_F(AtomicFile, ReadRefusesOversizedFiles) {
  writeRaw(root() / "big", std::string(2048, 'x'));
  EXPECT_EQ(readFileIfExists(root() / "big", 4096)->size(), 2048u);
  try {
    (void)readFileIfExists(root() / "big", 1024);
    ADD_FAILURE() << "no error";
  } catch (const FileError& error) {
    EXPECT_EQ(error.code(), EFBIG);
  }
  // Absence is told by an empty result, not by an error.
  EXPECT_EQ(readFileIfExists(root() / "absent"), std::nullopt);
}

// A FIFO in the place of a file (another program's, or our own) is refused at once rather
// than waited on; so is a folder.
TEST_F(AtomicFile, ReadRefusesAFifoOrFolderWithoutWaiting) {
  const mobrel::testing::FifoTrap fifo({root() / "settings.json"});
  fs::create_directory(root() / "folder");
  for (const auto& path : {root() / "settings.json", root() / "folder"}) {
    try {
      (void)readFileIfExists(path);
      ADD_FAILURE() << "read " << path;
    } catch (const FileError& error) {
      EXPECT_EQ(error.code(), EINVAL) << path;
    }
  }
  // The error code alone would not tell an immediate refusal from one that came after a wait.
  EXPECT_FALSE(fifo.releasedAReader()) << "the read waited on the FIFO";
}

using Paths = TempHome;

// What a killed writer left between creating its temporary twin and the rename goes at the
// next start; a running writer's, and every name that is not such a twin, stay.
TEST_F(AtomicFile, LeftTemporariesOfEndedWritersAreRemovedAndNothingElse) {
  // The child is reaped at once, so its id no longer names a process. Unreaped, it would remain as
  // a zombie that kill still finds. It leaves with _exit so that it does not run on into the
  // tests.
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  const pid_t running = ::fork();
  if (running == 0) {
    ::pause();
    ::_exit(0);
  }
  ASSERT_GT(running, 0);
  const auto dead = std::to_string(ended);
  const fs::path folder = root() / "state";
  fs::create_directories(folder / "sessions");
  // A twin's name is a dot, the target's name, ".tmp.", the writer's process id and two more
  // numbers. The second entry lies in a subfolder, so the removal has to descend.
  const std::vector<std::string> removed = {".tasks.json.tmp." + dead + ".0.123", "sessions/.a.jsonl.tmp." + dead + ".7.9"};
  // Apart from the first two, which belong to living processes, these names either carry the ended
  // writer's id in a slightly wrong form or are ordinary files.
  const std::vector<std::string> kept = {
      ".tasks.json.tmp." + std::to_string(running) + ".1.5",  // its writer runs
      ".tasks.json.tmp." + std::to_string(::getpid()) + ".2.5",
      "tasks.json.tmp." + dead + ".0.1",    // no leading dot: not a twin
      ".tasks.json.tmp." + dead + ".x.1",   // not three numbers
      ".tasks.json.tmp." + dead + ".0.1.2",
      ".tmp." + dead + ".0.1",              // a twin of no name
      ".tasks.json",
      "tasks.json",
  };
  for (const auto& name : removed) writeFileAtomically(folder / name, "{");
  for (const auto& name : kept) writeFileAtomically(folder / name, "{");
  fs::create_directory(folder / (".dir.tmp." + dead + ".0.1"));  // a folder is never a twin

  // The returned count must match too: 2 here, with the folder of a twin's name not counted.
  EXPECT_EQ(removeLeftTemporaries(folder), removed.size());
  for (const auto& name : removed) EXPECT_FALSE(fs::exists(folder / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(folder / name)) << name;
  EXPECT_TRUE(fs::is_directory(folder / (".dir.tmp." + dead + ".0.1")));
  EXPECT_EQ(removeLeftTemporaries(root() / "missing"), 0u);
  ::kill(running, SIGKILL);
  ::waitpid(running, nullptr, 0);
}

// A writer that runs as another user cannot be signalled (EPERM), yet it runs: its twin stays.
// The start that tidies is an ordinary user's here (root may signal anyone), beside a twin of
// an ended writer that it does remove.
TEST_F(AtomicFile, ATwinOfAWriterRunningAsAnotherUserStays) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run the writer and the start as two other users";
  // Two different ordinary users, so that neither has the right to signal the other.
  constexpr uid_t kWriter = 65534;  // nobody
  constexpr uid_t kStart = 65533;
  const pid_t ended = ::fork();
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // The writer reports through this pipe once it has tried to change its user, so the removal does
  // not start before that.
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t writer = ::fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    ::close(ready[0]);
    // The group is changed first, because after giving up root the process may no longer change
    // it. Setting the real, effective and saved ids together leaves no way back to root.
    const char ok = ::setresgid(kWriter, kWriter, kWriter) == 0 && ::setresuid(kWriter, kWriter, kWriter) == 0 ? 1 : 0;
    (void)::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  // The parent has closed its write end, so a writer that died early yields end of file and told
  // becomes false instead of the read hanging.
  const bool told = ::read(ready[0], &ok, 1) == 1;
  ::close(ready[0]);

  const fs::path folder = root() / "state";
  fs::create_directories(folder);
  const std::string theirs = ".tasks.json.tmp." + std::to_string(writer) + ".0.1";
  const std::string left = ".tasks.json.tmp." + std::to_string(ended) + ".0.1";
  for (const auto& name : {theirs, left}) writeFileAtomically(folder / name, "{");
  // This is 0711: the starting user can pass through root() to reach the state folder, but cannot
  // list it.
  fs::permissions(root(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  // Removing a name needs write access to its folder, so the folder goes to the user who tidies.
  ASSERT_EQ(::chown(folder.c_str(), kStart, kStart), 0);

  // Runs in a forked copy because giving up root cannot be undone, and the test process still
  // needs it to kill the writer. The lambda's result comes back as a number, with 100 and 101 far
  // from the expected count of 1.
  const auto removed = mobrel::testing::runInForkedCopy(
      [&] {
        if (::setresgid(kStart, kStart, kStart) != 0 || ::setresuid(kStart, kStart, kStart) != 0) return 100;
        // Confirms the premise first: the writer exists but refuses the signal. Without this the
        // test could pass without meeting EPERM at all.
        if (::kill(writer, 0) == 0 || errno != EPERM) return 101;
        return static_cast<int>(removeLeftTemporaries(folder));
      },
      mobrel::testing::kTestTimeout);
  ::kill(writer, SIGKILL);
  ::waitpid(writer, nullptr, 0);
  // Checked only after the writer has been killed and reaped, so a failure here leaves no process
  // behind.
  ASSERT_TRUE(told && ok) << "the writer could not become another user";
  EXPECT_EQ(removed, 1) << "100: the start could not become another user; 101: it could signal the writer";
  EXPECT_TRUE(fs::exists(folder / theirs)) << "the running writer's twin was removed";
  EXPECT_FALSE(fs::exists(folder / left)) << "the ended writer's twin was left";
}

// The variables are changed between calls within one process, so a path remembered from the first
// call would fail. A relative XDG_DATA_HOME is passed over in favour of the default below the home
// folder.
TEST_F(Paths, FollowTheEnvironmentAtCallTime) {
  EXPECT_EQ(configDirectoryPath(), root() / "home" / ".config" / "mobrel");
  EXPECT_EQ(stateDirectoryPath(), root() / "home" / ".local" / "share" / "Mobrel");
  ::setenv("XDG_CONFIG_HOME", (root() / "cfg").c_str(), 1);
  ::setenv("XDG_DATA_HOME", "relative/is/ignored", 1);
  EXPECT_EQ(configDirectoryPath(), root() / "cfg" / "mobrel");
  EXPECT_EQ(stateDirectoryPath(), root() / "home" / ".local" / "share" / "Mobrel");
  EXPECT_FALSE(fs::exists(root() / "cfg")) << "the path helpers must not create anything";

  // With umask 0 nothing is masked away, so the 0700 seen below must come from the functions
  // themselves. Unlike the path helpers above, these two create the folders.
  ScopedUmask mask(0);
  EXPECT_EQ(stateDirectory(), stateDirectoryPath());
  EXPECT_EQ(modeOf(stateDirectoryPath()), 0700u);
  EXPECT_EQ(modeOf(configDirectory()), 0700u);
}

}  // namespace
}  // namespace mobrel::platform
