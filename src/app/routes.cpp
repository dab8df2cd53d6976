#include "app/routes.h"

#include "core/core_routes.h"
#include "send/sendtarget.h"
#include "store/share.h"
#include "store/upload.h"

namespace vs {

using http::Method;
using http::Route;

http::Router buildMux() {
  http::Router r;
  // pattern                 methods          local  body limit  handler
  const Route table[] = {
      {"/",                    Method::Any,      false, 0, handleRoot},
      {"/api/status",          Method::Any,      false, 0, handleStatus},
      {"/api/ui/show",         Method::Post,     true,  0, handleShow},
      {"/icon.png",            Method::Any,      false, 0, handleIcon},
      {"/api/ui/events",       Method::Any,      false, 0, handleUIEvents},
      {"/upload",              Method::PostOnly, false, 4 * http::GiB, handleUpload},
      {"/linux/",              Method::Any,      false, 0, makeStaticHandler("/linux/", linuxDistDir())},
      {"/api/files",           Method::Any,      false, 0, handleFiles},
      {"/api/wait-share",      Method::Any,      false, 0, handleWaitShare},
      {"/topc/",               Method::Any,      false, 0, handleTopc},
      {"/api/pc2phone",        Method::Post,     false, 4 * http::GiB, handlePc2Phone},
  };
  for (const auto& route : table) r.add(route);
  return r;
}

}  // namespace vs
