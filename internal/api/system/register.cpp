// The system area's handlers, handed to the route set by name.
#include "internal/api/routes.hpp"
#include "internal/api/system/system.hpp"

namespace kel::api {

// Ties each route name to a member function of this object. The lambda h turns a pointer to member
// into a closure that captures this, so the object must stay alive, at the same address, for as
// long as the route set can call a handler.
void SystemRoutes::Register(RouteSet& s) {
  auto h = [this](void (SystemRoutes::*m)(Response&, Request&)) {
    return [this, m](Response& w, Request& q) { (this->*m)(w, q); };
  };
  s.Handle("getRuntimeSettings", h(&SystemRoutes::getRuntimeSettings));
  s.Handle("putRuntimeSettings", h(&SystemRoutes::putRuntimeSettings));
  s.Handle("getSetting", h(&SystemRoutes::getSetting));
  s.Handle("putSetting", h(&SystemRoutes::putSetting));
  s.Handle("help", h(&SystemRoutes::help));
  s.Handle("systemDiagnostics", h(&SystemRoutes::systemDiagnostics));
  s.Handle("serviceAction", h(&SystemRoutes::serviceAction));
  s.Handle("restartServer", h(&SystemRoutes::restartServer));
  s.Handle("systemEvents", h(&SystemRoutes::systemEvents));
  s.Handle("systemLogs", h(&SystemRoutes::systemLogs));
  s.Handle("diagnosticsReport", h(&SystemRoutes::diagnosticsReport));
  s.Handle("diagnostics", h(&SystemRoutes::diagnostics));
}

}  // namespace kel::api
