// Who this computer is: its name, its address, the status record by which
// peers recognise the program, and the application icon.
#pragma once
#include <chrono>
#include <functional>
#include <string>

#include "core/json.h"

namespace vs {

// The computer's name, resolved once on first use (thread-safe).
std::string computerName();
// The address that represents this computer comes from discovery, which
// installs its provider at start-up ("127.0.0.1" until then). The answer is
// kept for maxAge; once it is older, one caller asks the provider again while
// the others go on with the kept one.
std::string selfIP();
void setLocalIPProvider(std::function<std::string()> provider,
                        std::chrono::milliseconds maxAge = std::chrono::seconds(1));
// "http://" + the local IP + ":8899"
std::string localURL();
// The status record. It names this device's key ("device_key") when it
// has keys, and the TLS listener's port ("tls_port") while it serves.
json statusMap();
// The port the TLS listener serves on, set by start-up once it listens
// (0: none, the default).
void setServingTlsPort(int port);
int servingTlsPort();

// The application icon (512x512 PNG) built into the program.
std::string_view iconBytes();

}  // namespace vs
