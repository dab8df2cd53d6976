#include "app/routes.h"

#include "core/core_routes.h"
#include "send/sendtarget.h"
#include "store/share.h"
#include "store/upload.h"
#include "webui/webapi.h"

namespace vs {

using http::Method;
using http::Route;

http::Router buildMux() {
  http::Router r;
  // pattern                 methods          local  body limit      handler
  const Route peerRoutes[] = {
      {"/",                    Method::Any,      false, 0,              handleRoot},
      {"/api/status",          Method::Any,      false, 0,              handleStatus},
      {"/api/ui/show",         Method::Post,     true,  0,              handleShow},
      {"/api/files",           Method::Any,      false, 0,              handleFiles},
      {"/api/wait-share",      Method::Any,      false, 0,              handleWaitShare},
      {"/upload",              Method::Post,     false, 4 * http::GiB,  handleUpload},
      {"/api/pc2phone",        Method::Post,     false, 4 * http::GiB,  handlePc2Phone},
      {"/topc/",               Method::Any,      false, 0,              handleTopc},
      {"/icon.png",            Method::Any,      false, 0,              handleIcon},
  };
  for (const auto& route : peerRoutes) r.add(route);
  // The local UI routes (their table lives with their handlers).
  for (auto& route : uiRoutes()) r.add(std::move(route));
  r.add({"/linux/",            Method::Any,      false, 0,              makeStaticHandler("/linux/", linuxDistDir())});
  return r;
}

}  // namespace vs
