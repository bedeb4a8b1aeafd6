// Entry point of the executable that stands in for the Codex command-line tool.
// The wrapper and the desktop bridge arrive with the Codex app-server client.
#include <cstdio>

int main(int, char**) {
  std::fprintf(stderr, "codex-bridge: no Codex executable is wired into this build yet\n");
  return 69;
}
