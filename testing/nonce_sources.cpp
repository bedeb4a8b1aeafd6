/*
 * Builds a nonce source whose result depends on the label alone, through the access struct that
 * wraps any function as a source.
 */
#include "testing/nonce_sources.hpp"

#include "MobrelProtocol/Sealing/digest.hpp"

#include <algorithm>

namespace mobrel::testing {

protocol::NonceSource NonceSourceAccess::make(std::function<protocol::Nonce(std::string_view label)> function) {
  return protocol::NonceSource(std::move(function));
}

protocol::NonceSource deterministicNonce() {
  return NonceSourceAccess::make([](std::string_view label) {
    const auto digest = protocol::sha256(protocol::asBytes(label));
    protocol::Nonce nonce{};
    // Takes the digest's leading bytes, as many as a nonce holds.
    std::copy_n(digest.begin(), nonce.size(), nonce.begin());
    return nonce;
  });
}

}  // namespace mobrel::testing
