// A full-screen program drawn through a phone terminal and fed to a terminal emulator shows
// what a person would see: escape sequences, UTF-8 split across reads, resizes.
#ifdef MOBREL_HAVE_VTERM
#include "MobrelAgentCore/terminals/terminal_session.hpp"
#include "MobrelAgentCore/terminals/terminal_shell.hpp"
#include "MobrelAgentCore/terminals/tests/terminal_test_support.hpp"

#include "testing/run_co.hpp"

#include <gtest/gtest.h>

#include <vterm.h>

#include <filesystem>
#include <fstream>

namespace mobrel::core {
namespace MOBREL_UNITY_ID {

using mobrel::testing::eventually;
using mobrel::testing::runCo;

// Encodes one code point so that cells can be compared with the UTF-8 literals in the test. For é,
// 0xE9, the two-byte branch gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
std::string utf8(std::uint32_t c) {
  std::string out;
  if (c < 0x80) out += static_cast<char>(c);
  else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// A listener that draws everything it receives on an emulated screen, one piece at a time.
class ScreenListener : public TerminalListener {
 public:
  ScreenListener(int rows, int cols) : vt_(vterm_new(rows, cols)) {
    // Must come before the first input, or the bytes of é would be read as separate characters.
    // The screen belongs to vt_, so the destructor frees only vt_.
    vterm_set_utf8(vt_, 1);
    screen_ = vterm_obtain_screen(vt_);
    vterm_screen_reset(screen_, 1);
  }
  ~ScreenListener() override { vterm_free(vt_); }
  std::string listenerId() const override { return "screen"; }
  // The emulator keeps its parser state between calls, so an escape sequence or a character split
  // over two events is still put together. Exit events draw nothing.
  void deliver(TerminalEvent event) override {
    if (event.kind == TerminalEvent::Kind::output)
      vterm_input_write(vt_, reinterpret_cast<const char*>(event.bytes.data()), event.bytes.size());
  }
  void sessionEnded() override {}
  void resize(int rows, int cols) { vterm_set_size(vt_, rows, cols); }

  // Builds one line as a person would read it. An empty cell counts as a space, and trailing
  // spaces are dropped, so expected strings need no padding to the screen width.
  std::string row(int r) const {
    int rows = 0, cols = 0;
    vterm_get_size(vt_, &rows, &cols);
    std::string out;
    for (int c = 0; c < cols; ++c) {
      VTermScreenCell cell{};
      vterm_screen_get_cell(screen_, VTermPos{r, c}, &cell);
      if (cell.chars[0] == 0) out += ' ';
      for (int i = 0; i < VTERM_MAX_CHARS_PER_CELL && cell.chars[i] != 0; ++i) out += utf8(cell.chars[i]);
      // A wide character such as 终 covers two columns; without this skip its second cell would be
      // read as a character of its own.
      if (cell.width == 2) ++c;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  }

 private:
  VTerm* vt_;
  VTermScreen* screen_;
};

TEST(TerminalScreen, VimDrawsTheFileEditsAndRedrawsAfterAResize) {
  const auto dir = std::filesystem::temp_directory_path() / ("mobrel-screen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "notes.txt") << "héllo wörld — ünïcode 终端\nsecond line\n";
  auto env = TerminalShell::environment(terminaltest::plainEnvironment(), "/bin/sh", TerminalShell::Flavor::posix);
  env["HOME"] = dir.string();
  // The options keep vim from reading a vimrc or viminfo and from making a swap file, so the
  // user's setup doesn't change what is drawn.
  auto pty = terminaltest::spawnTerminal(PseudoTerminalLaunch{
      .executable = "/usr/bin/vim",
      .arguments = {"vim", "-u", "NONE", "-N", "-n", "-i", "NONE", "notes.txt"},
      .directory = dir.string(),
      .environment = env,
      .cols = 80,
      .rows = 24});
  auto& io = terminaltest::terminalTestIo();
  protocol::TerminalSessionInfo info{"vim", "vim", dir.string(), 80, 24, 0, std::nullopt};
  auto session = TerminalSession::make(io.get_executor(), "vim", info, pty, 262144, std::chrono::milliseconds(20),
                                       [] { return std::chrono::system_clock::now(); });
  auto screen = std::make_shared<ScreenListener>(24, 80);
  runCo(io, [&]() -> boost::asio::awaitable<void> {
    // Attached before the start, so the screen receives the output from the first byte on.
    co_await session->attach(screen);
    co_await session->start({});
    EXPECT_TRUE(co_await eventually([&] { return screen->row(0) == "héllo wörld — ünïcode 终端"; })) << screen->row(0);
    EXPECT_EQ(screen->row(1), "second line");
    EXPECT_EQ(screen->row(2), "~");
    EXPECT_NE(screen->row(23).find("notes.txt"), std::string::npos) << screen->row(23);

    // Typing goes through the terminal and comes back drawn.
    co_await session->write(terminaltest::bytesOf("ggItypé \x1b"));
    EXPECT_TRUE(co_await eventually([&] { return screen->row(0).starts_with("typé héllo"); })) << screen->row(0);

    // A smaller window: vim redraws for 12 rows and 40 columns.
    screen->resize(12, 40);
    // The listener takes rows first, the session columns first. The emulator shrinks before vim is
    // told, so the redraw lands on a grid of the right size.
    co_await session->resize(40, 12);
    co_await session->write(terminaltest::bytesOf(":set ruler\r"));
    // The ruler sits on the last of the 12 rows, so finding it at row 11 shows that vim knows the
    // new size. The first line takes 31 columns and so doesn't wrap at 40.
    EXPECT_TRUE(co_await eventually([&] { return screen->row(11).find("1,") != std::string::npos; })) << screen->row(11);
    EXPECT_EQ(screen->row(0), "typé héllo wörld — ünïcode 终端");
    EXPECT_EQ(screen->row(1), "second line");
    EXPECT_EQ(screen->row(10), "~");

    // The edit was never saved; without the exclamation mark vim would refuse to quit and the wait
    // below would not end.
    co_await session->write(terminaltest::bytesOf(":q!\r"));
    EXPECT_EQ(co_await pty->waitExit(), 0);
    co_await session->close();
  });
  std::filesystem::remove_all(dir);
}

}  // namespace MOBREL_UNITY_ID
}  // namespace mobrel::core
#endif
