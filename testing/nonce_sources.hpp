// Nonce sources that production code cannot make. The deterministic one derives the nonce
// from the context label, so sealing the same label twice reuses an AES-GCM nonce under one
// key: fine for reproducible test output, fatal for secrecy anywhere else.
#pragma once

#include "MobrelProtocol/Sealing/sealer.hpp"

#include <functional>
#include <string_view>

namespace mobrel::testing {

struct NonceSourceAccess {
  static protocol::NonceSource make(std::function<protocol::Nonce(std::string_view label)> function);
};

// The first 12 bytes of SHA-256 over the UTF-8 bytes of the label.
protocol::NonceSource deterministicNonce();

}  // namespace mobrel::testing
