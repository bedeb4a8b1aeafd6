/*
 * Creates the folder and its FIFO, builds the JSON line and hands both descriptors to a worker
 * coroutine that keeps the line on offer. make() does the file system steps first and undoes them
 * through cleanUp() when a later one fails. Once the worker runs, its coroutine frame owns the
 * Pipe and a guard there does the cleaning. The context object keeps the path, the credentials and
 * the task handle, so ending the worker is what takes the pipe away.
 */
#include "connectors/deepseek-harness/dsh_tools_context.hpp"

#include "MobrelConnectorKit/dispatch/connector_error.hpp"
#include "MobrelConnectorKit/runtime/json_value.hpp"
#include "MobrelConnectorKit/runtime/shell_quote.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

namespace mobrel::connectors::dsh {

namespace fs = std::filesystem;

namespace {

// Has no destructor, and a move leaves the descriptor numbers in the source as well, so just one
// holder may call cleanUp(): make() on its failure paths, serve() afterwards.
struct Pipe {
  int readEnd = -1;
  int writeEnd = -1;
  fs::path folder;
  std::string payload;
};

// Also runs from a destructor, hence the remove_all overload that reports through an error code.
// Resetting the descriptors to -1 keeps a second call from closing numbers the process has reused.
void cleanUp(Pipe& pipe) {
  if (pipe.writeEnd >= 0) ::close(pipe.writeEnd);
  if (pipe.readEnd >= 0) ::close(pipe.readEnd);
  pipe.writeEnd = pipe.readEnd = -1;
  std::error_code ignored;
  fs::remove_all(pipe.folder, ignored);
}

kit::Awaitable<void> serve(Pipe pipe) {
  // The loop below has no exit of its own; cleaning relies on this destructor running when a
  // cancelled wait throws or the frame is destroyed.
  struct Guard {
    Pipe& pipe;
    ~Guard() { cleanUp(pipe); }
  } guard{pipe};
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer timer(executor);
  while (true) {
    int queued = 0;
    // Refills only an empty pipe: if a reader takes 100 bytes of a 180-byte line, the other 80
    // must be read before the next write. A failed write is tried again at the next poll.
    if (::ioctl(pipe.readEnd, FIONREAD, &queued) == 0 && queued == 0) {
      // Within the pipe's atomic size: one write, all or nothing.
      [[maybe_unused]] const auto written = ::write(pipe.writeEnd, pipe.payload.data(), pipe.payload.size());
    }
    timer.expires_after(DshToolsContext::pollInterval);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
}

}  // namespace

std::string DshToolsContext::payload(const kit::AgentToolsConfiguration& configuration, const std::string& token) {
  kit::JSONValue::Object object;
  object.emplace(std::string(kit::AgentToolsInjection::toolsURLVariable), configuration.toolsURL);
  object.emplace(std::string(kit::AgentToolsInjection::taskTokenVariable), token);
  object.emplace(std::string(kit::AgentToolsInjection::cliVariable), configuration.cliPath);
  // The worker holds the write end open, so a reader meets no end of file after the object; the
  // line feed marks where it stops.
  return kit::JSONValue(std::move(object)).jsonText() + "\n";
}

std::shared_ptr<DshToolsContext> DshToolsContext::make(kit::Executor executor, kit::AgentToolsConfiguration configuration,
                                                       std::string token, fs::path temporaryFolder) {
  std::string templateText = (temporaryFolder / "mobrel-dsh-tools-XXXXXX").string();
  std::vector<char> buffer(templateText.begin(), templateText.end());
  buffer.push_back('\0');
  // mkdtemp replaces the X's in place, hence the writable copy with its own terminating null.
  if (::mkdtemp(buffer.data()) == nullptr) throw kit::ConnectorError("无法创建 DeepSeek Harness 工具上下文");
  Pipe pipe;
  pipe.folder = buffer.data();
  ::chmod(pipe.folder.c_str(), 0700);
  const auto fifo = pipe.folder / "context";
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    cleanUp(pipe);
    throw kit::ConnectorError("无法创建 DeepSeek Harness 工具管道");
  }
  // mkfifo's mode passes through the umask; the pipe must be the user's alone either way.
  ::chmod(fifo.c_str(), 0600);
  // The read end must come first: opening a FIFO for writing with O_NONBLOCK fails with ENXIO
  // while nobody has it open for reading.
  pipe.readEnd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (pipe.readEnd >= 0) pipe.writeEnd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (pipe.readEnd < 0 || pipe.writeEnd < 0) {
    cleanUp(pipe);
    throw kit::ConnectorError("无法打开 DeepSeek Harness 工具管道");
  }
  // Must precede the moves of configuration and token into the context below.
  pipe.payload = payload(configuration, token);
  // A longer line could be written in part, so it is refused here, as is a limit that fpathconf
  // cannot give (-1).
  const long atomic = ::fpathconf(pipe.writeEnd, _PC_PIPE_BUF);
  if (atomic <= 0 || pipe.payload.size() > static_cast<std::size_t>(atomic)) {
    cleanUp(pipe);
    throw kit::ConnectorError("DeepSeek Harness 工具上下文过长");
  }
  std::shared_ptr<DshToolsContext> context(new DshToolsContext(fifo.string(), std::move(configuration), std::move(token)));
  // The task captures the Pipe but not the context, so it does not keep the context alive and
  // dropping the last reference still reaches the destructor.
  context->worker_ = kit::spawnTask(executor, [pipe = std::move(pipe)]() mutable { return serve(std::move(pipe)); });
  return context;
}

// A destructor cannot co_await, so the folder may outlast the object for a moment; use close()
// where it must be gone.
DshToolsContext::~DshToolsContext() { worker_.cancel(); }

std::string DshToolsContext::promptBlock(std::string_view prompt) const {
  // Both parts are quoted for the shell, so a space in the temporary folder or the CLI path does
  // not split the command.
  const auto prefix = "MOBREL_CONTEXT_PIPE=" + kit::shellQuoted(path_) + " " + kit::shellQuoted(configuration_.cliPath);
  std::string text(prompt);
  text += "\n\n<mobrel-cli-context>\n";
  text += kit::AgentToolsInstructions::prompt(prefix, false);
  text += "\n";
  text += "Use that full command prefix for every Mobrel CLI invocation. The task credentials are supplied by the "
          "pipe; do not read, print or copy them.\n";
  text += "</mobrel-cli-context>";
  return text;
}

kit::Awaitable<void> DshToolsContext::close() { co_await worker_.stop(); }

}  // namespace mobrel::connectors::dsh
