// The kit's atomic private file writes are the platform layer's (one implementation for both):
// see platform/atomic_file.hpp for the contract.
#pragma once

#include "platform/atomic_file.hpp"

namespace mobrel::kit {

using platform::ensurePrivateDirectory;
using platform::FileError;
using platform::readFileIfExists;
using platform::setAsideCorruptFile;
using platform::writeFileAtomically;

}  // namespace mobrel::kit
