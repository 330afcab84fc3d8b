/*
 * Ties a fixed table of HTTP routes to handlers and middleware registered by name, and mounts them
 * one group at a time. A RouteSet starts with a few filters of its own, takes the rest through
 * Handle and Filter, and gives out Hooks, whose callbacks run Mount on the router of their group.
 * Mount and Pending walk the same table and share one test, Ready, so a row with a missing handler
 * or gate is left unserved and reported as pending instead of being served without that gate.
 * Handlers and filters should be registered before the hooks run, because Mount reads both maps at
 * that moment.
 */
#include "internal/api/routes.hpp"

#include "internal/api/middleware.hpp"

namespace kel::api {

namespace {

using G = RouteGroup;

// The group's own filter that a RouteSet must be given; empty when Server::Routes
// brings it.
std::string_view groupFilter(RouteGroup g) {
  // Ready, Mount and Hooks look these names up in filters_, so each must match, letter for letter,
  // the name given to Filter. A mismatch does not open the group: its rows stay pending and Mount
  // adds none of them.
  switch (g) {
    case G::Ext:
      return "requireAPIKey";
    case G::SQL:
      return "requireSQLReader";
    default:
      // An empty view means that no group filter is asked for here, and Ready and Mount test for
      // it with empty() before any lookup. A new group that needs a gate from the RouteSet must
      // get its own case above; if it falls through to this default, its rows count as ready
      // without one.
      return {};
  }
}

// The sub-tree prefix the group's router is mounted under.
std::string_view groupPrefix(RouteGroup g) {
  // Mount removes prefix.size() characters from the front of a row's path without comparing the
  // text, so a row's path must really begin with the prefix of its group. For Admin the prefix has
  // 6 characters, and "/admin/users/{id}" becomes "/users/{id}". A row filed under the wrong group
  // would lose the wrong characters and be registered under a garbled path.
  switch (g) {
    case G::Ext:
      return "/ext";
    case G::App:
      return "/app";
    case G::Admin:
    // Admin and AdminHMI share one prefix but remain separate groups with separate hooks, so a
    // row's group decides which router receives it even though both kinds of path start with
    // "/admin".
    case G::AdminHMI:
      return "/admin";
    // Open, SignedIn and SQL end up here. With an empty prefix nothing is cut, so
    // "/sql/connections" is registered whole, and the router handed to those groups has to sit at
    // the level where the full table paths apply.
    default:
      return {};
  }
}

// The longest an open route (sign-in, setup, password help) may run. It has no session
// to fail fast on, so a database that hangs would otherwise hold its worker until the
// database answers; a sign-in against a directory or a mailed reset fits well inside.
constexpr core::Duration kOpenRouteLimit = std::chrono::seconds(30);

// Wraps a handler so that each request runs under its own deadline of kOpenRouteLimit. Mount
// applies it to the Open group alone; handlers of the other groups are mounted as they were
// registered.
Handler bounded(const Handler& h) {
  // The handler is captured by copy because the returned closure outlives this call; a captured
  // reference to h could dangle by the time a request comes in.
  return [h](Response& w, Request& r) {
    // The new context is derived from the one already in the request, so whatever that one carries
    // is the starting point instead of a blank context. The 30 seconds are counted from here, for
    // each request anew, not from the time the route was mounted.
    auto [ctx, cancel] = core::WithTimeout(r.ctx, kOpenRouteLimit);
    // A local guard object ties the cancel call to the scope. It is set up before the handler is
    // called, so the call is made on a normal return and also when h throws and the stack unwinds;
    // a plain call after h(w, r) would be skipped by an exception.
    struct Release {
      core::CancelFunc f;
      // Runs once per request, because a single Release is built and it is never copied. It runs
      // after h has finished, so the handler has the context to itself for as long as it works.
      ~Release() { f(); }
    } release{std::move(cancel)};
    // The handler sees the limit only through r.ctx, so this has to happen before the call below.
    // The old context is not put back afterwards, which means that code looking at the same
    // request after the handler finds the derived context there.
    r.ctx = std::move(ctx);
    // The call is direct, on the same thread, and nothing here interrupts it. The limit works as
    // far as h, or what h calls, pays attention to r.ctx; a handler that ignores its context runs
    // on past the 30 seconds.
    h(w, r);
  };
}

}  // namespace

// Gives the group's enumerator as text. The views point at string literals, so a caller may keep
// them for the life of the program. The switch has no default on purpose of coverage: with the
// usual switch warnings on, a compiler can point out an enumerator that was added without a name.
std::string_view GroupName(RouteGroup g) {
  switch (g) {
    case G::Open:
      return "Open";
    case G::Ext:
      return "Ext";
    case G::SignedIn:
      return "SignedIn";
    case G::App:
      return "App";
    case G::SQL:
      return "SQL";
    case G::Admin:
      return "Admin";
    case G::AdminHMI:
      return "AdminHMI";
  }
  // Reached for a value that matches none of the cases, such as an integer cast to RouteGroup.
  // Without this return the function would run off its end, which is undefined behaviour.
  return "";
}

// The one source of routes for Ready's callers, Pending and Mount. A row holds the method, the
// full path with the group's prefix, the group, the key its handler is registered under, and the
// names of extra filters for this row. The group's own filter is not repeated in the row. One
// handler key may serve several rows: "listTags" answers both "/ext/tags" and "/admin/tags", and
// "saveTableView" both the POST and the PUT of table views. A new row is served once its handler
// and all of its filters have been registered under exactly these names.
const std::vector<RouteSpec>& RouteList() {
  // Handlers that serve several routes with one argument are named "name(argument)".
  static const std::vector<RouteSpec> list = {
      {"GET", "/health", G::Open, "health", {}},
      {"GET", "/metrics", G::Open, "metrics", {"localOnly"}},
      {"GET", "/setup/status", G::Open, "setupStatus", {}},
      {"POST", "/setup/admin", G::Open, "setupAdmin", {"localSetupOnly"}},
      {"POST", "/auth/login", G::Open, "login", {}},
      {"POST", "/auth/logout", G::Open, "logout", {}},
      {"POST", "/auth/slot", G::Open, "claimSlot", {}},
      {"POST", "/auth/failover", G::Open, "failoverLogin", {}},
      {"POST", "/auth/forgot-password", G::Open, "forgotPassword", {}},
      {"POST", "/auth/password-help", G::Open, "askPasswordHelp", {}},
      {"POST", "/auth/password-hint", G::Open, "passwordHint", {}},
      {"POST", "/auth/token/check", G::Open, "checkToken", {}},
      {"POST", "/auth/token", G::Open, "setPasswordByToken", {}},
      {"GET", "/ext", G::Ext, "extInfo", {}},
      {"GET", "/ext/tags", G::Ext, "listTags", {}},
      {"GET", "/ext/values", G::Ext, "liveSnapshot", {}},
      {"GET", "/ext/tags/{id}/history", G::Ext, "tagHistory", {}},
      {"GET", "/ext/tags/{id}/aggregate", G::Ext, "tagAggregate", {}},
      {"GET", "/ext/data-tables", G::Ext, "listDataTables", {}},
      {"GET", "/ext/data-tables/{id}/rows", G::Ext, "dataTableRows", {}},
      {"GET", "/ext/alarms", G::Ext, "extAlarms", {}},
      {"GET", "/ext/alarms/history", G::Ext, "alarmHistory", {}},
      {"GET", "/ai/status", G::SignedIn, "aiStatusHandler", {}},
      {"POST", "/ai/chat", G::SignedIn, "aiChat", {}},
      {"POST", "/ai/approve", G::SignedIn, "aiApprove", {}},
      {"POST", "/ai/stop", G::SignedIn, "aiStop", {}},
      {"GET", "/ai/thumb/{conv}/{id}", G::SignedIn, "aiThumb", {}},
      {"GET", "/ai/chats", G::SignedIn, "aiListChats", {}},
      {"GET", "/ai/chats/{id}", G::SignedIn, "aiGetChat", {}},
      {"PUT", "/ai/chats/{id}", G::SignedIn, "aiPatchChat", {}},
      {"DELETE", "/ai/chats/{id}", G::SignedIn, "aiDeleteChat", {}},
      {"PUT", "/ai/chats/{id}/display", G::SignedIn, "aiPutDisplay", {}},
      {"POST", "/ai/projects", G::SignedIn, "aiCreateProject", {}},
      {"PUT", "/ai/projects/{id}", G::SignedIn, "aiPatchProject", {}},
      {"DELETE", "/ai/projects/{id}", G::SignedIn, "aiDeleteProject", {}},
      {"GET", "/auth/me", G::SignedIn, "me", {}},
      {"PUT", "/auth/idle", G::SignedIn, "putMyIdle", {}},
      {"PUT", "/auth/profile", G::SignedIn, "putMyProfile", {}},
      {"POST", "/auth/failover-ticket", G::SignedIn, "failoverTicket", {}},
      {"POST", "/auth/change-password", G::SignedIn, "changePassword", {}},
      {"POST", "/auth/two-factor/setup", G::SignedIn, "setupTwoFactor", {}},
      {"POST", "/auth/two-factor/enable", G::SignedIn, "enableTwoFactor", {}},
      {"POST", "/auth/two-factor/disable", G::SignedIn, "disableTwoFactor", {}},
      {"GET", "/alarm-sounds/{id}", G::SignedIn, "alarmSoundFile", {}},
      {"GET", "/report-dashboards", G::SignedIn, "dashboardLibrary", {}},
      {"GET", "/report-dashboards/documents/{docId}", G::SignedIn, "dashboardDocument", {}},
      {"GET", "/report-dashboards/{id}", G::SignedIn, "getDashboard", {}},
      {"PUT", "/report-dashboards/{id}/favourite", G::SignedIn, "favouriteDashboard", {}},
      {"DELETE", "/report-dashboards/{id}/favourite", G::SignedIn, "favouriteDashboard", {}},
      {"GET", "/report-dashboards/{id}/documents", G::SignedIn, "dashboardDocuments", {}},
      {"POST", "/report-dashboards/{id}/documents", G::SignedIn, "saveDashboardDocument", {}},
      {"POST", "/report-dashboards/{id}/pdf", G::SignedIn, "dashboardPDF", {}},
      {"GET", "/report-dashboards/{id}/tables/{tableId}/rows", G::SignedIn, "reportRows", {}},
      {"GET", "/report-dashboards/{id}/tables/{tableId}/values", G::SignedIn, "reportValues", {}},
      {"GET", "/report-dashboards/{id}/tables/{tableId}/xy", G::SignedIn, "reportXY", {}},
      {"GET", "/report-dashboards/{id}/widgets/{widgetId}", G::SignedIn, "dashboardWidget", {}},
      {"POST",
       "/report-dashboards/{id}/email",
       G::SignedIn,
       "emailDashboard",
       {"requireSupervisor", "notForSupportOutbound"}},
      {"GET", "/maintenance/overview", G::SignedIn, "maintenanceOverview", {}},
      {"GET", "/maintenance/options", G::SignedIn, "maintenanceOptions", {}},
      {"GET", "/maintenance/report", G::SignedIn, "maintenanceReport", {}},
      {"GET", "/maintenance/plans", G::SignedIn, "listMaintenancePlans", {}},
      {"POST",
       "/maintenance/plans",
       G::SignedIn,
       "createMaintenancePlan",
       {"requireMaintenanceManager"}},
      {"GET", "/maintenance/plans/{id}", G::SignedIn, "getMaintenancePlan", {}},
      {"PUT",
       "/maintenance/plans/{id}",
       G::SignedIn,
       "updateMaintenancePlan",
       {"requireMaintenanceManager"}},
      {"DELETE",
       "/maintenance/plans/{id}",
       G::SignedIn,
       "deleteMaintenancePlan",
       {"requireMaintenanceManager"}},
      {"GET", "/maintenance/work-orders", G::SignedIn, "listWorkOrders", {}},
      {"GET", "/maintenance/work-orders.csv", G::SignedIn, "exportWorkOrders", {}},
      {"POST", "/maintenance/work-orders", G::SignedIn, "createWorkOrder", {}},
      {"GET", "/maintenance/work-orders/{id}", G::SignedIn, "getWorkOrder", {}},
      {"PUT", "/maintenance/work-orders/{id}", G::SignedIn, "updateWorkOrder", {}},
      {"GET", "/energy/meters", G::SignedIn, "listEnergyMeters", {}},
      {"GET", "/energy/tariffs", G::SignedIn, "listEnergyTariffs", {}},
      {"GET", "/energy/summary", G::SignedIn, "energySummary", {}},
      {"GET", "/energy/export.csv", G::SignedIn, "energyExport", {}},
      {"GET", "/energy/events", G::SignedIn, "energyEvents", {}},
      {"GET", "/energy/options", G::SignedIn, "energyOptions", {"requireEnergyEditor"}},
      {"POST", "/energy/meters", G::SignedIn, "createEnergyMeter", {"requireEnergyEditor"}},
      {"PUT", "/energy/meters/{id}", G::SignedIn, "updateEnergyMeter", {"requireEnergyEditor"}},
      {"DELETE", "/energy/meters/{id}", G::SignedIn, "deleteEnergyMeter", {"requireEnergyEditor"}},
      {"PUT", "/energy/tariffs/{utility}", G::SignedIn, "putEnergyTariff", {"requireEnergyEditor"}},
      {"GET", "/energy/settings", G::SignedIn, "getEnergySettings", {"requireEnergyEditor"}},
      {"PUT", "/energy/settings", G::SignedIn, "putEnergySettings", {"requireEnergyEditor"}},
      {"POST",
       "/energy/report-template",
       G::SignedIn,
       "createEnergyReport",
       {"requireEnergyEditor", "requireAdmin"}},
      {"GET", "/app/navigation", G::App, "appNavigation", {}},
      {"GET", "/app/status", G::App, "appStatus", {}},
      {"GET", "/app/logbook", G::App, "listLogbook", {}},
      {"POST", "/app/logbook", G::App, "addLogbook", {}},
      {"GET", "/app/logbook/config", G::App, "appLogbookConfig", {}},
      {"GET", "/app/logbook/sources", G::App, "logbookSources", {}},
      {"GET", "/app/logbook/export.pdf", G::App, "logbookPDF", {}},
      {"GET", "/app/search", G::App, "appSearch", {}},
      {"GET", "/app/annotations", G::App, "listAnnotations", {}},
      {"POST", "/app/annotations", G::App, "createAnnotation", {}},
      {"DELETE", "/app/annotations/{id}", G::App, "deleteAnnotation", {}},
      {"GET", "/app/pages/{slug}", G::App, "appPage", {}},
      {"GET", "/app/symbols/{publicId}/{version}", G::App, "appSymbol", {}},
      {"GET", "/app/machines/{name}/tagmap", G::App, "appTagMap", {}},
      {"GET", "/app/tags/{id}/history", G::App, "appTagHistory", {}},
      {"GET", "/app/tags/{id}/aggregate", G::App, "appTagAggregate", {}},
      {"GET", "/app/data-tables/{id}/rows", G::App, "appTableRows", {}},
      {"GET", "/app/data-tables/{id}/values", G::App, "appTableValues", {}},
      {"GET", "/app/data-tables/{id}/xy", G::App, "appTableXY", {}},
      {"POST", "/app/export-log", G::App, "exportLog", {}},
      {"GET", "/app/assets/{publicId}", G::App, "asset", {}},
      {"GET", "/app/alarms", G::App, "appAlarms", {}},
      {"POST", "/app/alarms/ack", G::App, "ackAlarms", {}},
      {"POST", "/app/alarms/shelve", G::App, "shelveAlarm", {}},
      {"GET", "/app/alarms/history", G::App, "alarmHistory", {}},
      {"GET", "/app/help", G::App, "help", {}},
      {"GET", "/app/reports", G::App, "listReports", {}},
      {"GET", "/app/reports/{id}/preview", G::App, "previewReport", {}},
      {"GET", "/app/recipes/templates", G::App, "listRecipeTemplates", {"requireRecipeOperator"}},
      {"GET",
       "/app/recipes/templates/{id}/capture",
       G::App,
       "captureRecipeValues",
       {"requireRecipeEditor"}},
      {"GET", "/app/recipes/variance", G::App, "recipeVariance", {"requireRecipeOperator"}},
      {"GET", "/app/recipes/variance/log", G::App, "recipeVarianceLog", {"requireRecipeOperator"}},
      {"GET", "/app/recipes/export.csv", G::App, "exportRecipes", {"requireRecipeOperator"}},
      {"POST", "/app/recipes/import", G::App, "importRecipes", {"requireRecipeEditor"}},
      {"GET", "/app/recipes/{id}/versions", G::App, "recipeVersions", {"requireRecipeOperator"}},
      {"POST",
       "/app/recipes/{id}/versions/{version}/restore",
       G::App,
       "restoreRecipeVersion",
       {"requireRecipeEditor"}},
      {"POST", "/app/recipes/{id}/undelete", G::App, "undeleteRecipe", {"requireRecipeEditor"}},
      {"POST",
       "/app/recipes/{id}/versions/{version}/review",
       G::App,
       "reviewRecipeVersion",
       {"requireRecipeEditor"}},
      {"GET", "/app/recipes/batch-records", G::App, "listBatchRecords", {"requireRecipeEditor"}},
      {"GET",
       "/app/recipes/batch-records.csv",
       G::App,
       "exportBatchRecords",
       {"requireRecipeEditor"}},
      {"GET", "/app/recipes/batch-records/{id}", G::App, "getBatchRecord", {"requireRecipeEditor"}},
      {"GET", "/app/recipes", G::App, "listRecipes", {"requireRecipeOperator"}},
      {"POST", "/app/recipes", G::App, "createRecipe", {"requireRecipeEditor"}},
      {"GET", "/app/recipes/{id}", G::App, "getRecipe", {"requireRecipeOperator"}},
      {"PUT", "/app/recipes/{id}", G::App, "overwriteRecipe", {"requireRecipeEditor"}},
      {"DELETE", "/app/recipes/{id}", G::App, "deleteRecipe", {"requireRecipeEditor"}},
      {"GET", "/app/recipes/{id}/preview", G::App, "previewRecipe", {"requireRecipeOperator"}},
      {"POST", "/app/recipes/{id}/load", G::App, "loadRecipeValues", {"requireRecipeOperator"}},
      {"GET", "/app/oee", G::App, "oeeOverview", {}},
      {"GET", "/app/oee/machines/{id}", G::App, "oeeMachine", {}},
      {"GET", "/app/oee/lines/{id}", G::App, "oeeLine", {}},
      {"GET", "/app/oee/config", G::App, "oeeConfig", {"requireOEEConfig"}},
      {"PUT", "/app/oee/config/{machineId}", G::App, "putOEEConfig", {"requireOEEConfig"}},
      {"DELETE", "/app/oee/config/{machineId}", G::App, "deleteOEEConfig", {"requireOEEConfig"}},
      {"PUT", "/app/oee/settings", G::App, "putOEESettings", {"requireOEEConfig"}},
      {"GET", "/app/record-tables/{id}", G::App, "appRecordTable", {}},
      {"POST", "/app/record-tables/{id}/query", G::App, "queryRecords", {}},
      {"POST", "/app/record-tables/{id}/save", G::App, "saveRecords", {}},
      {"POST", "/app/record-tables/{id}/delete", G::App, "recordAction(delete)", {}},
      {"POST", "/app/record-tables/{id}/restore", G::App, "recordAction(restore)", {}},
      {"POST", "/app/record-tables/{id}/approve", G::App, "recordAction(approve)", {}},
      {"POST", "/app/record-tables/{id}/revise", G::App, "recordAction(revise)", {}},
      {"GET", "/app/record-tables/{id}/rows/{rowId}/history", G::App, "recordHistory", {}},
      {"POST", "/app/record-tables/{id}/import", G::App, "importRecords", {}},
      {"GET", "/app/table-views", G::App, "listTableViews", {}},
      {"POST", "/app/table-views", G::App, "saveTableView", {}},
      {"PUT", "/app/table-views/{id}", G::App, "saveTableView", {}},
      {"DELETE", "/app/table-views/{id}", G::App, "deleteTableView", {}},
      {"GET", "/app/data-tables/{id}/status", G::App, "appTableStatus", {}},
      {"POST", "/app/data-tables/{id}/export-jobs", G::App, "startExportJob", {}},
      {"GET", "/app/export-jobs", G::App, "listExportJobs", {}},
      {"GET", "/app/export-jobs/{id}", G::App, "getExportJob", {}},
      {"GET", "/app/export-jobs/{id}/download", G::App, "downloadExportJob", {}},
      {"GET", "/sql/connections", G::SQL, "sqlConnections", {}},
      {"GET", "/sql/connections/{id}/tables", G::SQL, "sqlTables", {}},
      {"GET", "/sql/connections/{id}/columns", G::SQL, "sqlColumns", {}},
      {"POST", "/sql/connections/{id}/read", G::SQL, "sqlRead", {}},
      {"POST", "/sql/connections/{id}/preview-write", G::SQL, "sqlPreviewWrite", {}},
      {"POST", "/sql/connections/{id}/write", G::SQL, "sqlWrite", {}},
      {"GET", "/admin/protocols", G::Admin, "protocols", {}},
      {"GET", "/admin/ai", G::Admin, "getAISettings", {}},
      {"PUT", "/admin/ai", G::Admin, "putAISettings", {"notForSupportOutbound"}},
      {"PUT", "/admin/logbook/config", G::Admin, "putLogbookConfig", {}},
      {"GET", "/admin/lines", G::Admin, "listLines", {}},
      {"POST", "/admin/lines", G::Admin, "createLine", {}},
      {"PUT", "/admin/lines/{id}", G::Admin, "updateLine", {}},
      {"DELETE", "/admin/lines/{id}", G::Admin, "deleteLine", {}},
      {"GET", "/admin/machines", G::Admin, "listMachines", {}},
      {"GET", "/admin/machines/name-available", G::Admin, "nameAvailable", {}},
      {"GET", "/admin/machines/{id}", G::Admin, "getMachine", {}},
      {"GET", "/admin/machines/{id}/groups/{gid}/tags.csv", G::Admin, "exportGroupCSV", {}},
      {"POST", "/admin/machines", G::Admin, "createMachine", {}},
      {"PUT", "/admin/machines/{id}", G::Admin, "updateMachine", {}},
      {"PUT", "/admin/machines/{id}/config", G::Admin, "replaceConfig", {}},
      {"DELETE", "/admin/machines/{id}", G::Admin, "deleteMachine", {}},
      {"POST", "/admin/machines/{id}/enable", G::Admin, "enableMachine", {}},
      {"POST", "/admin/machines/{id}/disable", G::Admin, "disableMachine", {}},
      {"POST", "/admin/machines/{id}/retry", G::Admin, "retryMachine", {}},
      {"POST", "/admin/test-connection", G::Admin, "testConnection", {}},
      {"POST", "/admin/preview", G::Admin, "preview", {}},
      {"POST", "/admin/browse", G::Admin, "browse", {}},
      {"POST", "/admin/discover", G::Admin, "discover", {}},
      {"GET", "/admin/machines/{id}/diagnostics", G::Admin, "machineDiagnostics", {}},
      {"GET", "/admin/machines/{id}/traffic", G::Admin, "machineTraffic", {}},
      {"POST", "/admin/machines/{id}/traffic", G::Admin, "machineCapture", {}},
      {"POST", "/admin/tags/import-file", G::Admin, "importTagFile", {}},
      {"POST", "/admin/test-write", G::Admin, "testWrite", {}},
      {"GET", "/admin/simulator", G::Admin, "simulatorStatus", {}},
      {"POST", "/admin/simulator/machines", G::Admin, "createSimulatedMachine", {}},
      {"GET", "/admin/simulator/machines/{id}/control", G::Admin, "simulationControl", {}},
      {"PUT", "/admin/simulator/machines/{id}/control", G::Admin, "simulationControl", {}},
      {"GET", "/admin/demo-plant", G::Admin, "demoPlantStatus", {}},
      {"POST", "/admin/demo-plant", G::Admin, "loadDemoPlant", {}},
      {"DELETE", "/admin/demo-plant", G::Admin, "removeDemoPlant", {}},
      {"GET", "/admin/sql-connections", G::Admin, "listSQLConnections", {}},
      {"POST",
       "/admin/sql-connections",
       G::Admin,
       "createSQLConnection",
       {"notForSupportOutbound"}},
      {"POST",
       "/admin/sql-connections/test",
       G::Admin,
       "testSQLConnection",
       {"notForSupportOutbound"}},
      {"PUT",
       "/admin/sql-connections/{id}",
       G::Admin,
       "updateSQLConnection",
       {"notForSupportOutbound"}},
      {"DELETE",
       "/admin/sql-connections/{id}",
       G::Admin,
       "deleteSQLConnection",
       {"notForSupportOutbound"}},
      {"GET", "/admin/redundancy", G::Admin, "redundancyStatus", {}},
      {"POST", "/admin/redundancy/switchover", G::Admin, "switchover", {}},
      {"GET", "/admin/update", G::Admin, "updateStatus", {}},
      {"POST", "/admin/update/check", G::Admin, "updateCheck", {}},
      {"POST", "/admin/update/install", G::Admin, "updateInstall", {}},
      {"GET", "/admin/backups", G::Admin, "listBackups", {}},
      {"POST", "/admin/backups", G::Admin, "backupNow", {}},
      {"PUT", "/admin/backups/settings", G::Admin, "putBackupSettings", {"notForSupportOutbound"}},
      {"GET", "/admin/backups/{name}/file", G::Admin, "backupFile", {"notForSupportOutbound"}},
      {"POST", "/admin/dashboards", G::Admin, "createDashboard", {}},
      {"PUT", "/admin/dashboards/{id}", G::Admin, "saveDashboard", {}},
      {"DELETE", "/admin/dashboards/{id}", G::Admin, "deleteDashboard", {}},
      {"GET", "/admin/dashboards/{id}/versions", G::Admin, "dashboardVersions", {}},
      {"GET", "/admin/dashboards/{id}/versions/{version}", G::Admin, "dashboardVersion", {}},
      {"POST", "/admin/dashboard-folders", G::Admin, "saveDashboardFolder", {}},
      {"PUT", "/admin/dashboard-folders/{id}", G::Admin, "saveDashboardFolder", {}},
      {"DELETE", "/admin/dashboard-folders/{id}", G::Admin, "deleteDashboardFolder", {}},
      {"GET", "/admin/reports", G::Admin, "listReports", {}},
      {"POST", "/admin/reports", G::Admin, "createReport", {"notForSupportOutbound"}},
      {"PUT", "/admin/reports/{id}", G::Admin, "updateReport", {"notForSupportOutbound"}},
      {"DELETE", "/admin/reports/{id}", G::Admin, "deleteReport", {"notForSupportOutbound"}},
      {"GET", "/admin/reports/{id}/preview", G::Admin, "previewReport", {}},
      {"POST", "/admin/reports/preview", G::Admin, "previewUnsavedReport", {}},
      {"POST", "/admin/reports/{id}/run", G::Admin, "runReport", {}},
      {"GET", "/admin/reports/{id}/runs", G::Admin, "reportRuns", {}},
      {"GET", "/admin/reports/runs/{runId}/file", G::Admin, "reportFile", {}},
      {"POST", "/admin/reports/runs/{runId}/sign", G::Admin, "signReport", {}},
      {"POST", "/admin/reports/runs/reset", G::Admin, "resetReportRuns", {"notForSupportOutbound"}},
      {"GET", "/admin/recipe-templates", G::Admin, "listRecipeTemplates", {}},
      {"POST", "/admin/recipe-templates", G::Admin, "createRecipeTemplate", {}},
      {"GET", "/admin/recipe-templates/{id}", G::Admin, "getRecipeTemplate", {}},
      {"PUT", "/admin/recipe-templates/{id}", G::Admin, "updateRecipeTemplate", {}},
      {"DELETE", "/admin/recipe-templates/{id}", G::Admin, "deleteRecipeTemplate", {}},
      {"GET", "/admin/recipe-rules", G::Admin, "listRecipeRules", {}},
      {"POST", "/admin/recipe-rules", G::Admin, "createRecipeRule", {}},
      {"PUT", "/admin/recipe-rules/{id}", G::Admin, "updateRecipeRule", {}},
      {"DELETE", "/admin/recipe-rules/{id}", G::Admin, "deleteRecipeRule", {}},
      {"GET", "/admin/directory", G::Admin, "getDirectory", {}},
      {"PUT", "/admin/directory", G::Admin, "putDirectory", {"notForSupport"}},
      {"POST", "/admin/directory/test", G::Admin, "testDirectory", {"notForSupport"}},
      {"GET", "/admin/notifications", G::Admin, "getNotifications", {}},
      {"PUT", "/admin/notifications", G::Admin, "putNotifications", {"notForSupportOutbound"}},
      {"POST",
       "/admin/notifications/test",
       G::Admin,
       "testNotification",
       {"notForSupportOutbound"}},
      {"GET", "/admin/notifications/recent", G::Admin, "recentNotifications", {}},
      {"GET", "/admin/alarms", G::Admin, "listAlarmDefs", {}},
      {"POST", "/admin/alarms", G::Admin, "createAlarmDef", {}},
      {"PUT", "/admin/alarms/{id}", G::Admin, "updateAlarmDef", {}},
      {"DELETE", "/admin/alarms/{id}", G::Admin, "deleteAlarmDef", {}},
      {"GET", "/admin/tags", G::Admin, "listTags", {}},
      {"GET", "/admin/tagtree", G::Admin, "tagTree", {}},
      {"GET", "/admin/tags/{id}/history", G::Admin, "tagHistory", {}},
      {"GET", "/admin/tags/{id}/aggregate", G::Admin, "tagAggregate", {}},
      {"POST", "/admin/tags/csv/import", G::Admin, "importCSV", {}},
      {"POST", "/admin/tags/csv/export", G::Admin, "exportTagCSV", {}},
      {"GET", "/admin/live", G::Admin, "liveSnapshot", {}},
      {"GET", "/admin/data-tables", G::Admin, "listDataTables", {}},
      {"GET", "/admin/data-tables/{id}", G::Admin, "getDataTable", {}},
      {"GET", "/admin/data-tables/{id}/rows", G::Admin, "dataTableRows", {}},
      {"GET", "/admin/data-tables/{id}/export.csv", G::Admin, "exportCSV", {}},
      {"POST", "/admin/data-tables", G::Admin, "createDataTable", {}},
      {"POST", "/admin/data-tables/preview-ddl", G::Admin, "previewDDL", {}},
      {"PUT", "/admin/data-tables/{id}", G::Admin, "updateDataTable", {}},
      {"DELETE", "/admin/data-tables/{id}", G::Admin, "deleteDataTable", {}},
      {"POST", "/admin/data-tables/{id}/preview-ddl", G::Admin, "previewDDL", {}},
      {"POST", "/admin/data-tables/{id}/columns/{colId}/drop", G::Admin, "dropColumn", {}},
      {"POST", "/admin/data-tables/{id}/enable", G::Admin, "enableDataTable", {}},
      {"POST", "/admin/data-tables/{id}/snapshot", G::Admin, "snapshotDataTable", {}},
      {"POST", "/admin/data-tables/{id}/clear", G::Admin, "clearDataTable", {}},
      {"POST", "/admin/data-tables/{id}/disable", G::Admin, "disableDataTable", {}},
      {"GET", "/admin/users", G::Admin, "listUsers", {}},
      {"POST", "/admin/users", G::Admin, "createUser", {"notForSupport"}},
      {"PUT", "/admin/users/{id}", G::Admin, "updateUser", {"notForSupport"}},
      {"DELETE", "/admin/users/{id}", G::Admin, "deleteUser", {"notForSupport"}},
      {"POST", "/admin/users/{id}/reset-password", G::Admin, "resetPassword", {"notForSupport"}},
      {"POST", "/admin/users/{id}/unlock", G::Admin, "unlockUser", {}},
      {"GET", "/admin/password-requests", G::Admin, "listPasswordRequests", {}},
      {"POST",
       "/admin/password-requests/{id}/approve",
       G::Admin,
       "decidePasswordRequest(approve)",
       {}},
      {"POST",
       "/admin/password-requests/{id}/reject",
       G::Admin,
       "decidePasswordRequest(reject)",
       {}},
      {"POST", "/admin/users/{id}/reset-two-factor", G::Admin, "resetTwoFactor", {"notForSupport"}},
      {"POST", "/admin/users/{id}/invite", G::Admin, "inviteUser", {"notForSupport"}},
      {"GET", "/admin/remote-access", G::Admin, "getRemoteAccess", {}},
      {"PUT", "/admin/remote-access", G::Admin, "setRemoteAccess", {}},
      {"GET", "/admin/support", G::Admin, "getSupport", {}},
      {"POST", "/admin/support", G::Admin, "allowSupport", {}},
      {"DELETE", "/admin/support", G::Admin, "endSupport", {}},
      {"GET", "/admin/settings", G::Admin, "getRuntimeSettings", {}},
      {"PUT", "/admin/settings", G::Admin, "putRuntimeSettings", {}},
      {"GET", "/admin/alarm-audio", G::Admin, "getAlarmAudio", {}},
      {"PUT", "/admin/alarm-audio", G::Admin, "putAlarmAudio", {}},
      {"GET", "/admin/alarm-sounds", G::Admin, "listAlarmSounds", {}},
      {"POST", "/admin/alarm-sounds", G::Admin, "uploadAlarmSound", {}},
      {"DELETE", "/admin/alarm-sounds/{id}", G::Admin, "deleteAlarmSound", {}},
      {"GET", "/admin/settings/{key}", G::Admin, "getSetting", {}},
      {"PUT", "/admin/settings/{key}", G::Admin, "putSetting", {}},
      {"GET", "/admin/api-keys", G::Admin, "listAPIKeys", {}},
      {"POST", "/admin/api-keys", G::Admin, "createAPIKey", {"notForSupport"}},
      {"DELETE", "/admin/api-keys/{id}", G::Admin, "revokeAPIKey", {"notForSupport"}},
      {"GET", "/admin/integrations/mqtt", G::Admin, "mqttInfo", {}},
      {"GET", "/admin/integrations/opcua", G::Admin, "opcuaServerInfo", {}},
      {"GET", "/admin/integrations/iec104", G::Admin, "iec104ServerInfo", {}},
      {"GET", "/admin/audit", G::Admin, "listAudit", {}},
      {"POST", "/admin/audit/verify", G::Admin, "verifyAudit", {}},
      {"GET", "/admin/diagnostics", G::Admin, "diagnostics", {}},
      {"GET", "/admin/diagnostics/report", G::Admin, "diagnosticsReport", {}},
      {"GET", "/admin/system", G::Admin, "systemDiagnostics", {}},
      {"GET", "/admin/system/events", G::Admin, "systemEvents", {}},
      {"GET", "/admin/system/logs", G::Admin, "systemLogs", {}},
      {"POST", "/admin/system/services/{id}/{action}", G::Admin, "serviceAction", {}},
      {"POST", "/admin/system/restart", G::Admin, "restartServer", {}},
      {"GET", "/admin/record-tables", G::Admin, "listRecordTables", {}},
      {"GET", "/admin/record-tables/{id}", G::Admin, "getRecordTableAdmin", {}},
      {"POST", "/admin/record-tables", G::Admin, "saveRecordTable", {}},
      {"PUT", "/admin/record-tables/{id}", G::Admin, "saveRecordTable", {}},
      {"DELETE", "/admin/record-tables/{id}", G::Admin, "deleteRecordTable", {}},
      {"GET", "/admin/users/{id}/kiosk-rotation", G::AdminHMI, "getKioskRotation", {}},
      {"PUT", "/admin/users/{id}/kiosk-rotation", G::AdminHMI, "putKioskRotation", {}},
      {"GET", "/admin/pages", G::AdminHMI, "listPages", {}},
      {"POST", "/admin/pages", G::AdminHMI, "createPage", {}},
      {"GET", "/admin/pages/{id}", G::AdminHMI, "getPage", {}},
      {"DELETE", "/admin/pages/{id}", G::AdminHMI, "deletePage", {}},
      {"GET", "/admin/pages/{id}/draft", G::AdminHMI, "getPage", {}},
      {"PUT", "/admin/pages/{id}/draft", G::AdminHMI, "putDraft", {}},
      {"GET", "/admin/pages/{id}/preview", G::AdminHMI, "adminPreviewPage", {}},
      {"POST", "/admin/pages/{id}/lock", G::AdminHMI, "lockPage", {}},
      {"POST", "/admin/pages/{id}/unlock", G::AdminHMI, "unlockPage", {}},
      {"POST", "/admin/pages/{id}/takeover", G::AdminHMI, "takeoverPage", {}},
      {"POST", "/admin/pages/{id}/validate", G::AdminHMI, "validatePage", {}},
      {"POST", "/admin/pages/{id}/publish", G::AdminHMI, "publishPage", {}},
      {"POST", "/admin/pages/{id}/unpublish", G::AdminHMI, "unpublishPage", {}},
      {"POST", "/admin/pages/{id}/rollback/{version}", G::AdminHMI, "rollbackPage", {}},
      {"GET", "/admin/pages/{id}/versions", G::AdminHMI, "pageVersions", {}},
      {"GET", "/admin/pages/{id}/versions/{version}", G::AdminHMI, "pageVersion", {}},
      {"POST", "/admin/pages/{id}/duplicate", G::AdminHMI, "duplicatePage", {}},
      {"GET", "/admin/pages/{id}/references", G::AdminHMI, "pageReferences", {}},
      {"GET", "/admin/pages/{id}/grants", G::AdminHMI, "getGrants", {}},
      {"PUT", "/admin/pages/{id}/grants", G::AdminHMI, "putGrants", {}},
      {"GET", "/admin/symbols", G::AdminHMI, "listSymbols", {}},
      {"POST", "/admin/symbols", G::AdminHMI, "createSymbol", {}},
      {"GET", "/admin/symbols/{id}", G::AdminHMI, "getSymbol", {}},
      {"PUT", "/admin/symbols/{id}/draft", G::AdminHMI, "putSymbolDraft", {}},
      {"POST", "/admin/symbols/{id}/publish", G::AdminHMI, "publishSymbol", {}},
      {"GET", "/admin/symbols/{id}/usages", G::AdminHMI, "symbolUsages", {}},
      {"POST", "/admin/symbols/{id}/republish-usages", G::AdminHMI, "republishUsages", {}},
      {"POST", "/admin/symbols/{id}/duplicate", G::AdminHMI, "duplicateSymbol", {}},
      {"GET", "/admin/tag-usages", G::AdminHMI, "tagUsages", {}},
      {"POST", "/admin/tag-replace", G::AdminHMI, "replaceTags", {}},
      {"DELETE", "/admin/symbols/{id}", G::AdminHMI, "deleteSymbol", {}},
      {"GET", "/admin/navigation", G::AdminHMI, "getNavigation", {}},
      {"PUT", "/admin/navigation", G::AdminHMI, "putNavigation", {}},
      {"GET", "/admin/navigation/preview", G::AdminHMI, "previewNavigation", {}},
      {"GET", "/admin/page-templates", G::AdminHMI, "listTemplates", {}},
      {"POST", "/admin/page-templates", G::AdminHMI, "createTemplate", {}},
      {"DELETE", "/admin/page-templates/{id}", G::AdminHMI, "deleteTemplate", {}},
      {"GET", "/admin/assets", G::AdminHMI, "listAssets", {}},
      {"POST", "/admin/assets", G::AdminHMI, "uploadAsset", {}},
      {"DELETE", "/admin/assets/{id}", G::AdminHMI, "deleteAsset", {}},
      {"POST", "/admin/export", G::AdminHMI, "exportProject", {}},
      {"POST", "/admin/import", G::AdminHMI, "importProject", {}},
  };
  // The vector is a function-local static, built on the first call, and the language makes that
  // safe when several threads arrive together. It is const and never changes afterwards, so
  // references and pointers to its rows stay good; Pending relies on this when it returns
  // addresses of rows.
  return list;
}

// Registers the filters a RouteSet can supply without help. The other names in the table, such as
// "requireAdmin", "requireRecipeEditor" or the group filter "requireAPIKey", have to come from the
// owner through Filter, and rows that use them stay pending until then. The strings here must
// equal the names in the table; renaming one side alone takes the rows concerned out of service.
RouteSet::RouteSet() {
  // In the table this gates "/metrics" and no other row. The rest of the Open group carries no
  // such filter, so a new Open row that should have this gate must name it explicitly.
  Filter("localOnly", [](Handler h) { return localOnly(std::move(h)); });
  // Used by the one row that creates the admin during setup, "/setup/admin". The matching status
  // row, "/setup/status", names no filter and does not pass through it.
  Filter("localSetupOnly", [](Handler h) { return localSetupOnly(std::move(h)); });
  // The rows that name this one are all in the Admin group, among them changes to users, API keys
  // and the directory. It comes on top of whatever gate the Admin router already has and does not
  // replace it.
  Filter("notForSupport", [](Handler h) { return notForSupport(std::move(h)); });
  // A separate key from "notForSupport", and a row has to name the one it wants, since neither
  // implies the other here. Besides Admin rows it gates one SignedIn row, the e-mailing of a
  // dashboard, where it is listed after "requireSupervisor".
  Filter("notForSupportOutbound", [](Handler h) { return notForSupportOutbound(std::move(h)); });
}

// Stores a handler under the key that rows use in their handler field. A key such as
// "recordAction(delete)" is plain text: nothing here takes the argument out of the brackets, so
// delete, restore, approve and revise need four registrations. A key that no row mentions is kept
// without any error but is never mounted, so a misspelt name shows up as its row staying in
// Pending.
void RouteSet::Handle(std::string_view name, Handler h) {
  // A second registration under the same name replaces the first, where emplace would silently
  // keep the old one. The name is copied into a std::string, so the caller's view need not outlive
  // the call.
  handlers_.insert_or_assign(std::string(name), std::move(h));
}

// Registers either a row filter or a group filter; both live in the same map and are told apart
// only by who looks them up. Call it before Hooks for "requireAPIKey" and "requireSQLReader",
// because Hooks decides at once whether those two groups exist.
void RouteSet::Filter(std::string_view name, Middleware m) {
  // The last registration wins here too, so an owner can replace one of the filters set by the
  // constructor by passing the same name.
  filters_.insert_or_assign(std::string(name), std::move(m));
}

// Tells whether a row can be served with everything it asks for: its handler, each of its own
// filters and the filter of its group. The answer reflects the maps at the time of the call and
// may change from false to true as more is registered. Nothing is ever erased from the maps by the
// methods here, so a row does not become unready again.
bool RouteSet::Ready(const RouteSpec& s) const {
  // The handler is looked up by its full key. Mount depends on this test, since it later
  // dereferences the result of the same lookup without comparing it with end().
  if (!handlers_.contains(s.handler)) return false;
  // One absent filter is enough to refuse the row. For "/energy/report-template" both
  // "requireEnergyEditor" and "requireAdmin" must be present; with only the first registered the
  // row stays out, because mounting it would drop the second gate. A row with an empty filter list
  // passes straight through this loop.
  for (std::string_view f : s.filters)
    if (!filters_.contains(f)) return false;
  // The group filter is checked per row as well, so that Pending reports rows whose handler is
  // there but whose gate is not. Mount has its own check of the gate before it looks at rows.
  std::string_view gf = groupFilter(s.group);
  // The empty name has to be tested first: groups without a filter of their own would otherwise be
  // looked up under an empty key and count as not ready.
  return gf.empty() || filters_.contains(gf);
}

// Lists, in table order, the rows Mount would leave out if it ran now, across all groups. An empty
// result means every row is wired. A missing group filter brings in the whole group: without
// "requireAPIKey" all nine Ext rows appear, even when each of their handlers has been registered.
std::vector<const RouteSpec*> RouteSet::Pending() const {
  std::vector<const RouteSpec*> out;
  // The loop variable must stay a reference. Its address is put into the result, and the address
  // of a copy would dangle after each turn of the loop.
  for (const RouteSpec& s : RouteList())
    if (!Ready(s)) out.push_back(&s);
  // The pointers lead into the static table, not into this RouteSet, so they remain usable after
  // the RouteSet is gone. The caller owns the vector but not the rows.
  return out;
}

// Adds the ready rows of one group to the router made for that group. It does not change the
// RouteSet, and rows that are not ready are skipped without an error; Pending is the way to find
// them. Each call adds the rows again, so call it once for a given router.
void RouteSet::Mount(RouteGroup g, Router& r) const {
  // The gate is dealt with before any row, so that it covers the group's router as a whole and no
  // route is added ahead of it. Groups with an empty name skip this block and rely on the gate the
  // router came with.
  if (std::string_view gf = groupFilter(g); !gf.empty()) {
    auto it = filters_.find(gf);
    // Leaves the router untouched when the gate has not been registered. Hooks already withholds
    // the Ext and SQL callbacks in that case, but Mount can also be called on its own, and then
    // this return keeps the group closed.
    if (it == filters_.end()) return;
    r.Use(it->second);
  }
  // Worked out once, as it depends on the group and not on the row.
  const std::string_view prefix = groupPrefix(g);
  // Rows are registered in table order. The table mixes fixed and variable segments, such as
  // "/app/recipes/variance" and "/app/recipes/{id}", so moving rows changes the order in which the
  // router gets to know them.
  for (const RouteSpec& s : RouteList()) {
    // Passing Ready here is what allows the unchecked find calls further down. Removing that half
    // of the test would make them dereference end() for any row that is not fully wired.
    if (s.group != g || !Ready(s)) continue;
    // Turns the full path into one relative to the mount point: "/ext/tags" minus the 4 characters
    // of "/ext" gives "/tags". If a path were shorter than its prefix, substr would throw
    // std::out_of_range and stop the mounting.
    std::string_view rest = s.path.substr(prefix.size());
    // The row "/ext" is exactly as long as its prefix, so nothing is left of it, and it is
    // registered as "/", the root of the sub-tree. The other rows keep what follows the prefix,
    // leading slash included.
    std::string path(rest.empty() ? std::string_view("/") : rest);
    std::vector<Middleware> mws;
    // Keeps the order of the row, so {"requireEnergyEditor", "requireAdmin"} reaches With in that
    // order. Each name was found by Ready a few lines up and the maps have not changed since, so
    // the iterator is valid.
    for (std::string_view f : s.filters) mws.push_back(filters_.find(f)->second);
    // The row's filters go through With, on a router of their own, and not through Use on r. Since
    // r is shared by the whole group, Use would pile the filters of one row onto its neighbours.
    Router route = r.With(std::move(mws));
    // A reference is enough, as the entry stays in the map while this const method runs.
    const Handler& found = handlers_.find(s.handler)->second;
    // Open rows get the time limit, other groups a plain copy of the handler. The limit wraps the
    // bare handler, inside the row's filters, so the time a filter such as "localOnly" takes does
    // not count towards the 30 seconds.
    const Handler h = g == G::Open ? bounded(found) : found;
    // Registers the row through its own router, so its filters apply. For Ext rows with GET the
    // same h is registered a second time as HEAD on the same route, and thus passes the same
    // filters.
    route.Handle(s.method, path, h);
    // The key gate lets HEAD through too; it reads like GET.
    if (g == G::Ext && s.method == "GET") route.Handle("HEAD", path, h);
  }
}

// Builds one callback per group for the code that assembles the router tree. Nothing is mounted
// yet; each callback runs Mount when it is called with its router. Handlers added between this
// call and that moment are still picked up, but the choice whether Ext and SQL get a callback is
// made here and not revisited.
RouteHooks RouteSet::Hooks() const {
  RouteHooks h;
  // The inner closure keeps the group by value but the RouteSet by pointer. The RouteSet must
  // therefore stay alive, and at the same address, until the last callback has run; returning
  // hooks from a function that holds the RouteSet as a local would leave them dangling.
  auto mount = [this](RouteGroup g) { return [this, g](Router& r) { Mount(g, r); }; };
  // These five groups get a callback whatever has been registered, because groupFilter names no
  // filter for them. With no handlers registered the callback simply adds no routes.
  h.open = mount(G::Open);
  h.signedIn = mount(G::SignedIn);
  h.app = mount(G::App);
  h.admin = mount(G::Admin);
  h.adminHMI = mount(G::AdminHMI);
  // Without its gate a group stays out of the tree altogether.
  if (filters_.contains(groupFilter(G::Ext))) h.ext = mount(G::Ext);
  // The same rule for SQL: without "requireSQLReader" h.sql stays as RouteHooks created it, and
  // the six SQL rows show up in Pending. Registering the filter later does not fill it in; Hooks
  // has to be called again.
  if (filters_.contains(groupFilter(G::SQL))) h.sql = mount(G::SQL);
  // The hooks are returned by value and hold no copy of the handlers or filters, only the way back
  // to this RouteSet.
  return h;
}

}  // namespace kel::api
