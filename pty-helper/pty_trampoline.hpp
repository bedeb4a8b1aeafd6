// The entry check through which the `mobrel` executable becomes the exec trampoline of a
// phone terminal: called first thing in main, it runs the trampoline and exits the process
// when argument 1 is the mode word, and returns otherwise.
#pragma once

namespace mobrel::pty::PTYTrampoline {

inline constexpr const char* argument = "__pty-exec";

void run(int argc, char** argv);
bool hasRun();

}  // namespace mobrel::pty::PTYTrampoline
