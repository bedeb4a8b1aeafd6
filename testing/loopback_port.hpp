// Ports for the programs a test starts that bind a port of their own choosing (the agent's
// instance port, a preview's dev server, a gateway): the number is handed over and bound later,
// by another process, so it cannot stay reserved until then.
#pragma once

namespace mobrel::testing {

// A loopback port nothing is bound to now, taken from below the system's range for port-0
// binds: no server of the test (relay, model, ...) and no outgoing connection can be given it
// before the program it is meant for binds it. Never the same one twice in a process, and
// held for the rest of the process against the other test processes that share the loopback
// (where a test runs without a network namespace of its own).
int unusedLoopbackPort();

}  // namespace mobrel::testing
