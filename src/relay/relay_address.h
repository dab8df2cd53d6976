// The relay's base address: the one check every place that takes an address
// from the user applies, and the base that relay calls go to.
#pragma once
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/deploy.h"

namespace vs {

// The typed address without surrounding white space and trailing "/": the
// form in which it is stored and used.
std::string trimRelayAddress(std::string_view text);

// Whether `address` (as trimRelayAddress leaves it) can be a relay's base:
// empty (the built-in default), or an absolute http or https URL with a
// host, an optional port and an optional path, and nothing else (no user
// name, query, fragment, space or character outside ASCII). The error is a
// sentence for the user.
Error checkRelayAddress(std::string_view address);

// The base relay calls go to for a stored relay_url: the value without
// trailing "/", or the deployment's default when it is empty or the
// default's plain-HTTP form that older versions stored.
std::string relayBaseFor(std::string_view stored, const DeploySettings& deploy);

}  // namespace vs
