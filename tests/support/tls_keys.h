// Device keys and the TLS server context they give, for tests of pinned
// pushes.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "core/devicekey.h"
#include "core/http/tls.h"

namespace vs::testing {

inline std::shared_ptr<DeviceKeys> newKeys() {
  auto k = std::make_shared<DeviceKeys>();
  EXPECT_FALSE(DeviceKeys::generate(*k));
  return k;
}

inline std::shared_ptr<http::TlsServerContext> contextOf(const DeviceKeys& keys) {
  Error err;
  auto ctx = http::TlsServerContext::make(http::TlsIdentity::make(keys, &err), &err);
  EXPECT_TRUE(ctx) << err.message();
  return ctx;
}

}  // namespace vs::testing
