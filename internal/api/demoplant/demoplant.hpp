// The demo plant's three routes: its state, its load and its removal, each a call of the
// demo plant package as the signed-in administrator, answered as the API answers.
#pragma once

#include "internal/api/api.hpp"
#include "internal/api/http.hpp"
#include "internal/demoplant/plant.hpp"

namespace kel::api {

class RouteSet;

class DemoPlant {
 public:
  // Both borrowed; they outlive the routes.
  DemoPlant(Server& srv, demoplant::Plant& plant) : srv_(srv), plant_(plant) {}
  DemoPlant(const DemoPlant&) = delete;
  DemoPlant& operator=(const DemoPlant&) = delete;

  // demoPlantStatus, loadDemoPlant, removeDemoPlant.
  void Register(RouteSet& s);

  void demoPlantStatus(Response& w, Request& r);
  void loadDemoPlant(Response& w, Request& r);
  void removeDemoPlant(Response& w, Request& r);

 private:
  Server& srv_;
  demoplant::Plant& plant_;
};

}  // namespace kel::api
