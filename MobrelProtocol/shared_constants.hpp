// The values that every side of a pair (this computer, the phones, the relay) must hold
// identically and that nothing else fixes: the key-derivation labels, the context-label
// prefixes, separator and escaping, the key-envelope label and the built-in relay
// addresses. They are chosen once, here, and written down in docs/protocol.md, from which a
// phone is built. Changing any of them breaks every existing pair.
#pragma once

#include <string_view>

namespace mobrel::protocol::shared {

// ---- purpose keys: HKDF-SHA256 info labels, one per purpose ----
inline constexpr std::string_view contentKeyLabel = "mobrel.v1.key.content";
inline constexpr std::string_view notifyKeyLabel = "mobrel.v1.key.notify";
inline constexpr std::string_view remoteControlKeyLabel = "mobrel.v1.key.remote-control";
inline constexpr std::string_view artifactIdKeyLabel = "mobrel.v1.key.artifact-id";

// ---- key envelope: HKDF-SHA256 info label of every wrapping key ----
inline constexpr std::string_view keyEnvelopeInfo = "mobrel.v1.key.envelope";

// ---- context labels ----
// A label is a prefix followed by the kind's fields joined by the separator. Every string
// field is escaped first: "%" becomes "%25" and the separator becomes "%7C". A field thus
// never holds the separator, so the fields of a label can always be told apart, even for
// ids that hold "|" themselves, and no two different (kind, fields) give the same label.
inline constexpr char contextSeparator = '|';
inline constexpr char contextEscape = '%';
inline constexpr std::string_view escapedSeparator = "%7C";
inline constexpr std::string_view escapedEscape = "%25";

inline constexpr std::string_view clientContext = "mobrel.v1.client";  // the whole label
inline constexpr std::string_view agentContextPrefix = "mobrel.v1.agent|";
inline constexpr std::string_view taskContextPrefix = "mobrel.v1.task|";
inline constexpr std::string_view projectsContextPrefix = "mobrel.v1.projects|";
inline constexpr std::string_view messagesContextPrefix = "mobrel.v1.messages|";
inline constexpr std::string_view resultContextPrefix = "mobrel.v1.result|";
inline constexpr std::string_view notifyContextPrefix = "mobrel.v1.notify|";
inline constexpr std::string_view commandContextPrefix = "mobrel.v1.command|";
inline constexpr std::string_view artifactContextPrefix = "mobrel.v1.artifact|";
inline constexpr std::string_view keyEnvelopeContextPrefix = "mobrel.v1.key-envelope|";
inline constexpr std::string_view remoteControlContextPrefix = "mobrel.v1.remote-control|";
// The fixed word between the agent id and the channel of a remote-control reply label.
inline constexpr std::string_view remoteControlResponseWord = "response";

// ---- terminal socket labels ----
// A terminal frame's label is the remote-control label of the agent, the terminal word, then
// session id, client nonce, server nonce and direction tag joined by ":" (tokens hold no ":").
// The hello's label ends in the hello word instead of the server nonce and direction.
inline constexpr std::string_view terminalContextWord = "|terminal|";
inline constexpr std::string_view terminalHelloWord = ":hello";
inline constexpr std::string_view terminalComputerToPhoneTag = "c2p";
inline constexpr std::string_view terminalPhoneToComputerTag = "p2c";

// ---- relay servers: https, host in lower case, no port, no path ----
inline constexpr std::string_view productionRelayURL = "https://relay.mobrel.app";
inline constexpr std::string_view testRelayURL = "https://relay-test.mobrel.app";

}  // namespace mobrel::protocol::shared
