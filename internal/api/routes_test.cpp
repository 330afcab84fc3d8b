// The route list against the full list of routes the API promises, and the tree built
// from it: every ready route reaches its handler through its group's filters, and a
// route whose area is not built yet is not registered at all.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>

#include "internal/api/accounts/apikeys.hpp"
#include "internal/api/accounts/auth.hpp"
#include "internal/api/demoplant/demoplant.hpp"
#include "internal/api/designer/designer.hpp"
#include "internal/api/exchange/exchange.hpp"
#include "internal/api/health.hpp"
#include "internal/api/protocols.hpp"
#include "internal/api/reports/dashboards.hpp"
#include "internal/api/reports/reports.hpp"
#include "internal/api/routes.hpp"
#include "internal/api/runtime/runtime.hpp"
#include "internal/api/testing/fakes.hpp"
#include "internal/auth/auth.hpp"
#include "internal/driver/registry.hpp"

namespace kel::api {
namespace {

using testing::MemorySessions;
using testing::RequestSpec;
using testing::Serve;

// Method, path, group, handler and route filters of every route.
const std::vector<std::string> kAllRoutes = {
    "GET /health Open health",
    "GET /metrics Open metrics localOnly",
    "GET /setup/status Open setupStatus",
    "POST /setup/admin Open setupAdmin localSetupOnly",
    "POST /auth/login Open login",
    "POST /auth/logout Open logout",
    "POST /auth/slot Open claimSlot",
    "POST /auth/failover Open failoverLogin",
    "POST /auth/forgot-password Open forgotPassword",
    "POST /auth/password-help Open askPasswordHelp",
    "POST /auth/password-hint Open passwordHint",
    "POST /auth/token/check Open checkToken",
    "POST /auth/token Open setPasswordByToken",
    "GET /ext Ext extInfo",
    "GET /ext/tags Ext listTags",
    "GET /ext/values Ext liveSnapshot",
    "GET /ext/tags/{id}/history Ext tagHistory",
    "GET /ext/tags/{id}/aggregate Ext tagAggregate",
    "GET /ext/data-tables Ext listDataTables",
    "GET /ext/data-tables/{id}/rows Ext dataTableRows",
    "GET /ext/alarms Ext extAlarms",
    "GET /ext/alarms/history Ext alarmHistory",
    "GET /ai/status SignedIn aiStatusHandler",
    "POST /ai/chat SignedIn aiChat",
    "POST /ai/approve SignedIn aiApprove",
    "POST /ai/stop SignedIn aiStop",
    "GET /ai/thumb/{conv}/{id} SignedIn aiThumb",
    "GET /ai/chats SignedIn aiListChats",
    "GET /ai/chats/{id} SignedIn aiGetChat",
    "PUT /ai/chats/{id} SignedIn aiPatchChat",
    "DELETE /ai/chats/{id} SignedIn aiDeleteChat",
    "PUT /ai/chats/{id}/display SignedIn aiPutDisplay",
    "POST /ai/projects SignedIn aiCreateProject",
    "PUT /ai/projects/{id} SignedIn aiPatchProject",
    "DELETE /ai/projects/{id} SignedIn aiDeleteProject",
    "GET /auth/me SignedIn me",
    "PUT /auth/idle SignedIn putMyIdle",
    "PUT /auth/profile SignedIn putMyProfile",
    "POST /auth/failover-ticket SignedIn failoverTicket",
    "POST /auth/change-password SignedIn changePassword",
    "POST /auth/two-factor/setup SignedIn setupTwoFactor",
    "POST /auth/two-factor/enable SignedIn enableTwoFactor",
    "POST /auth/two-factor/disable SignedIn disableTwoFactor",
    "GET /alarm-sounds/{id} SignedIn alarmSoundFile",
    "GET /report-dashboards SignedIn dashboardLibrary",
    "GET /report-dashboards/documents/{docId} SignedIn dashboardDocument",
    "GET /report-dashboards/{id} SignedIn getDashboard",
    "PUT /report-dashboards/{id}/favourite SignedIn favouriteDashboard",
    "DELETE /report-dashboards/{id}/favourite SignedIn favouriteDashboard",
    "GET /report-dashboards/{id}/documents SignedIn dashboardDocuments",
    "POST /report-dashboards/{id}/documents SignedIn saveDashboardDocument",
    "POST /report-dashboards/{id}/pdf SignedIn dashboardPDF",
    "GET /report-dashboards/{id}/tables/{tableId}/rows SignedIn reportRows",
    "GET /report-dashboards/{id}/tables/{tableId}/values SignedIn reportValues",
    "GET /report-dashboards/{id}/tables/{tableId}/xy SignedIn reportXY",
    "GET /report-dashboards/{id}/widgets/{widgetId} SignedIn dashboardWidget",
    "POST /report-dashboards/{id}/email SignedIn emailDashboard "
    "requireSupervisor,notForSupportOutbound",
    "GET /maintenance/overview SignedIn maintenanceOverview",
    "GET /maintenance/options SignedIn maintenanceOptions",
    "GET /maintenance/report SignedIn maintenanceReport",
    "GET /maintenance/plans SignedIn listMaintenancePlans",
    "POST /maintenance/plans SignedIn createMaintenancePlan requireMaintenanceManager",
    "GET /maintenance/plans/{id} SignedIn getMaintenancePlan",
    "PUT /maintenance/plans/{id} SignedIn updateMaintenancePlan requireMaintenanceManager",
    "DELETE /maintenance/plans/{id} SignedIn deleteMaintenancePlan requireMaintenanceManager",
    "GET /maintenance/work-orders SignedIn listWorkOrders",
    "GET /maintenance/work-orders.csv SignedIn exportWorkOrders",
    "POST /maintenance/work-orders SignedIn createWorkOrder",
    "GET /maintenance/work-orders/{id} SignedIn getWorkOrder",
    "PUT /maintenance/work-orders/{id} SignedIn updateWorkOrder",
    "GET /energy/meters SignedIn listEnergyMeters",
    "GET /energy/tariffs SignedIn listEnergyTariffs",
    "GET /energy/summary SignedIn energySummary",
    "GET /energy/export.csv SignedIn energyExport",
    "GET /energy/events SignedIn energyEvents",
    "GET /energy/options SignedIn energyOptions requireEnergyEditor",
    "POST /energy/meters SignedIn createEnergyMeter requireEnergyEditor",
    "PUT /energy/meters/{id} SignedIn updateEnergyMeter requireEnergyEditor",
    "DELETE /energy/meters/{id} SignedIn deleteEnergyMeter requireEnergyEditor",
    "PUT /energy/tariffs/{utility} SignedIn putEnergyTariff requireEnergyEditor",
    "GET /energy/settings SignedIn getEnergySettings requireEnergyEditor",
    "PUT /energy/settings SignedIn putEnergySettings requireEnergyEditor",
    "POST /energy/report-template SignedIn createEnergyReport requireEnergyEditor,requireAdmin",
    "GET /app/navigation App appNavigation",
    "GET /app/status App appStatus",
    "GET /app/logbook App listLogbook",
    "POST /app/logbook App addLogbook",
    "GET /app/logbook/config App appLogbookConfig",
    "GET /app/logbook/sources App logbookSources",
    "GET /app/logbook/export.pdf App logbookPDF",
    "GET /app/search App appSearch",
    "GET /app/annotations App listAnnotations",
    "POST /app/annotations App createAnnotation",
    "DELETE /app/annotations/{id} App deleteAnnotation",
    "GET /app/pages/{slug} App appPage",
    "GET /app/symbols/{publicId}/{version} App appSymbol",
    "GET /app/machines/{name}/tagmap App appTagMap",
    "GET /app/tags/{id}/history App appTagHistory",
    "GET /app/tags/{id}/aggregate App appTagAggregate",
    "GET /app/data-tables/{id}/rows App appTableRows",
    "GET /app/data-tables/{id}/values App appTableValues",
    "GET /app/data-tables/{id}/xy App appTableXY",
    "POST /app/export-log App exportLog",
    "GET /app/assets/{publicId} App asset",
    "GET /app/alarms App appAlarms",
    "POST /app/alarms/ack App ackAlarms",
    "POST /app/alarms/shelve App shelveAlarm",
    "GET /app/alarms/history App alarmHistory",
    "GET /app/help App help",
    "GET /app/reports App listReports",
    "GET /app/reports/{id}/preview App previewReport",
    "GET /app/recipes/templates App listRecipeTemplates requireRecipeOperator",
    "GET /app/recipes/templates/{id}/capture App captureRecipeValues requireRecipeEditor",
    "GET /app/recipes/variance App recipeVariance requireRecipeOperator",
    "GET /app/recipes/variance/log App recipeVarianceLog requireRecipeOperator",
    "GET /app/recipes/export.csv App exportRecipes requireRecipeOperator",
    "POST /app/recipes/import App importRecipes requireRecipeEditor",
    "GET /app/recipes/{id}/versions App recipeVersions requireRecipeOperator",
    "POST /app/recipes/{id}/versions/{version}/restore App restoreRecipeVersion "
    "requireRecipeEditor",
    "POST /app/recipes/{id}/undelete App undeleteRecipe requireRecipeEditor",
    "POST /app/recipes/{id}/versions/{version}/review App reviewRecipeVersion requireRecipeEditor",
    "GET /app/recipes/batch-records App listBatchRecords requireRecipeEditor",
    "GET /app/recipes/batch-records.csv App exportBatchRecords requireRecipeEditor",
    "GET /app/recipes/batch-records/{id} App getBatchRecord requireRecipeEditor",
    "GET /app/recipes App listRecipes requireRecipeOperator",
    "POST /app/recipes App createRecipe requireRecipeEditor",
    "GET /app/recipes/{id} App getRecipe requireRecipeOperator",
    "PUT /app/recipes/{id} App overwriteRecipe requireRecipeEditor",
    "DELETE /app/recipes/{id} App deleteRecipe requireRecipeEditor",
    "GET /app/recipes/{id}/preview App previewRecipe requireRecipeOperator",
    "POST /app/recipes/{id}/load App loadRecipeValues requireRecipeOperator",
    "GET /app/oee App oeeOverview",
    "GET /app/oee/machines/{id} App oeeMachine",
    "GET /app/oee/lines/{id} App oeeLine",
    "GET /app/oee/config App oeeConfig requireOEEConfig",
    "PUT /app/oee/config/{machineId} App putOEEConfig requireOEEConfig",
    "DELETE /app/oee/config/{machineId} App deleteOEEConfig requireOEEConfig",
    "PUT /app/oee/settings App putOEESettings requireOEEConfig",
    "GET /app/record-tables/{id} App appRecordTable",
    "POST /app/record-tables/{id}/query App queryRecords",
    "POST /app/record-tables/{id}/save App saveRecords",
    "POST /app/record-tables/{id}/delete App recordAction(delete)",
    "POST /app/record-tables/{id}/restore App recordAction(restore)",
    "POST /app/record-tables/{id}/approve App recordAction(approve)",
    "POST /app/record-tables/{id}/revise App recordAction(revise)",
    "GET /app/record-tables/{id}/rows/{rowId}/history App recordHistory",
    "POST /app/record-tables/{id}/import App importRecords",
    "GET /app/table-views App listTableViews",
    "POST /app/table-views App saveTableView",
    "PUT /app/table-views/{id} App saveTableView",
    "DELETE /app/table-views/{id} App deleteTableView",
    "GET /app/data-tables/{id}/status App appTableStatus",
    "POST /app/data-tables/{id}/export-jobs App startExportJob",
    "GET /app/export-jobs App listExportJobs",
    "GET /app/export-jobs/{id} App getExportJob",
    "GET /app/export-jobs/{id}/download App downloadExportJob",
    "GET /sql/connections SQL sqlConnections",
    "GET /sql/connections/{id}/tables SQL sqlTables",
    "GET /sql/connections/{id}/columns SQL sqlColumns",
    "POST /sql/connections/{id}/read SQL sqlRead",
    "POST /sql/connections/{id}/preview-write SQL sqlPreviewWrite",
    "POST /sql/connections/{id}/write SQL sqlWrite",
    "GET /admin/protocols Admin protocols",
    "GET /admin/ai Admin getAISettings",
    "PUT /admin/ai Admin putAISettings notForSupportOutbound",
    "PUT /admin/logbook/config Admin putLogbookConfig",
    "GET /admin/lines Admin listLines",
    "POST /admin/lines Admin createLine",
    "PUT /admin/lines/{id} Admin updateLine",
    "DELETE /admin/lines/{id} Admin deleteLine",
    "GET /admin/machines Admin listMachines",
    "GET /admin/machines/name-available Admin nameAvailable",
    "GET /admin/machines/{id} Admin getMachine",
    "GET /admin/machines/{id}/groups/{gid}/tags.csv Admin exportGroupCSV",
    "POST /admin/machines Admin createMachine",
    "PUT /admin/machines/{id} Admin updateMachine",
    "PUT /admin/machines/{id}/config Admin replaceConfig",
    "DELETE /admin/machines/{id} Admin deleteMachine",
    "POST /admin/machines/{id}/enable Admin enableMachine",
    "POST /admin/machines/{id}/disable Admin disableMachine",
    "POST /admin/machines/{id}/retry Admin retryMachine",
    "POST /admin/test-connection Admin testConnection",
    "POST /admin/preview Admin preview",
    "POST /admin/browse Admin browse",
    "POST /admin/discover Admin discover",
    "GET /admin/machines/{id}/diagnostics Admin machineDiagnostics",
    "GET /admin/machines/{id}/traffic Admin machineTraffic",
    "POST /admin/machines/{id}/traffic Admin machineCapture",
    "POST /admin/tags/import-file Admin importTagFile",
    "POST /admin/test-write Admin testWrite",
    "GET /admin/simulator Admin simulatorStatus",
    "POST /admin/simulator/machines Admin createSimulatedMachine",
    "GET /admin/simulator/machines/{id}/control Admin simulationControl",
    "PUT /admin/simulator/machines/{id}/control Admin simulationControl",
    "GET /admin/demo-plant Admin demoPlantStatus",
    "POST /admin/demo-plant Admin loadDemoPlant",
    "DELETE /admin/demo-plant Admin removeDemoPlant",
    "GET /admin/sql-connections Admin listSQLConnections",
    "POST /admin/sql-connections Admin createSQLConnection notForSupportOutbound",
    "POST /admin/sql-connections/test Admin testSQLConnection notForSupportOutbound",
    "PUT /admin/sql-connections/{id} Admin updateSQLConnection notForSupportOutbound",
    "DELETE /admin/sql-connections/{id} Admin deleteSQLConnection notForSupportOutbound",
    "GET /admin/redundancy Admin redundancyStatus",
    "POST /admin/redundancy/switchover Admin switchover",
    "GET /admin/update Admin updateStatus",
    "POST /admin/update/check Admin updateCheck",
    "POST /admin/update/install Admin updateInstall",
    "GET /admin/backups Admin listBackups",
    "POST /admin/backups Admin backupNow",
    "PUT /admin/backups/settings Admin putBackupSettings notForSupportOutbound",
    "GET /admin/backups/{name}/file Admin backupFile notForSupportOutbound",
    "POST /admin/dashboards Admin createDashboard",
    "PUT /admin/dashboards/{id} Admin saveDashboard",
    "DELETE /admin/dashboards/{id} Admin deleteDashboard",
    "GET /admin/dashboards/{id}/versions Admin dashboardVersions",
    "GET /admin/dashboards/{id}/versions/{version} Admin dashboardVersion",
    "POST /admin/dashboard-folders Admin saveDashboardFolder",
    "PUT /admin/dashboard-folders/{id} Admin saveDashboardFolder",
    "DELETE /admin/dashboard-folders/{id} Admin deleteDashboardFolder",
    "GET /admin/reports Admin listReports",
    "POST /admin/reports Admin createReport notForSupportOutbound",
    "PUT /admin/reports/{id} Admin updateReport notForSupportOutbound",
    "DELETE /admin/reports/{id} Admin deleteReport notForSupportOutbound",
    "GET /admin/reports/{id}/preview Admin previewReport",
    "POST /admin/reports/preview Admin previewUnsavedReport",
    "POST /admin/reports/{id}/run Admin runReport",
    "GET /admin/reports/{id}/runs Admin reportRuns",
    "GET /admin/reports/runs/{runId}/file Admin reportFile",
    "POST /admin/reports/runs/{runId}/sign Admin signReport",
    "POST /admin/reports/runs/reset Admin resetReportRuns notForSupportOutbound",
    "GET /admin/recipe-templates Admin listRecipeTemplates",
    "POST /admin/recipe-templates Admin createRecipeTemplate",
    "GET /admin/recipe-templates/{id} Admin getRecipeTemplate",
    "PUT /admin/recipe-templates/{id} Admin updateRecipeTemplate",
    "DELETE /admin/recipe-templates/{id} Admin deleteRecipeTemplate",
    "GET /admin/recipe-rules Admin listRecipeRules",
    "POST /admin/recipe-rules Admin createRecipeRule",
    "PUT /admin/recipe-rules/{id} Admin updateRecipeRule",
    "DELETE /admin/recipe-rules/{id} Admin deleteRecipeRule",
    "GET /admin/directory Admin getDirectory",
    "PUT /admin/directory Admin putDirectory notForSupport",
    "POST /admin/directory/test Admin testDirectory notForSupport",
    "GET /admin/notifications Admin getNotifications",
    "PUT /admin/notifications Admin putNotifications notForSupportOutbound",
    "POST /admin/notifications/test Admin testNotification notForSupportOutbound",
    "GET /admin/notifications/recent Admin recentNotifications",
    "GET /admin/alarms Admin listAlarmDefs",
    "POST /admin/alarms Admin createAlarmDef",
    "PUT /admin/alarms/{id} Admin updateAlarmDef",
    "DELETE /admin/alarms/{id} Admin deleteAlarmDef",
    "GET /admin/tags Admin listTags",
    "GET /admin/tagtree Admin tagTree",
    "GET /admin/tags/{id}/history Admin tagHistory",
    "GET /admin/tags/{id}/aggregate Admin tagAggregate",
    "POST /admin/tags/csv/import Admin importCSV",
    "POST /admin/tags/csv/export Admin exportTagCSV",
    "GET /admin/live Admin liveSnapshot",
    "GET /admin/data-tables Admin listDataTables",
    "GET /admin/data-tables/{id} Admin getDataTable",
    "GET /admin/data-tables/{id}/rows Admin dataTableRows",
    "GET /admin/data-tables/{id}/export.csv Admin exportCSV",
    "POST /admin/data-tables Admin createDataTable",
    "POST /admin/data-tables/preview-ddl Admin previewDDL",
    "PUT /admin/data-tables/{id} Admin updateDataTable",
    "DELETE /admin/data-tables/{id} Admin deleteDataTable",
    "POST /admin/data-tables/{id}/preview-ddl Admin previewDDL",
    "POST /admin/data-tables/{id}/columns/{colId}/drop Admin dropColumn",
    "POST /admin/data-tables/{id}/enable Admin enableDataTable",
    "POST /admin/data-tables/{id}/snapshot Admin snapshotDataTable",
    "POST /admin/data-tables/{id}/clear Admin clearDataTable",
    "POST /admin/data-tables/{id}/disable Admin disableDataTable",
    "GET /admin/users Admin listUsers",
    "POST /admin/users Admin createUser notForSupport",
    "PUT /admin/users/{id} Admin updateUser notForSupport",
    "DELETE /admin/users/{id} Admin deleteUser notForSupport",
    "POST /admin/users/{id}/reset-password Admin resetPassword notForSupport",
    "POST /admin/users/{id}/unlock Admin unlockUser",
    "GET /admin/password-requests Admin listPasswordRequests",
    "POST /admin/password-requests/{id}/approve Admin decidePasswordRequest(approve)",
    "POST /admin/password-requests/{id}/reject Admin decidePasswordRequest(reject)",
    "POST /admin/users/{id}/reset-two-factor Admin resetTwoFactor notForSupport",
    "POST /admin/users/{id}/invite Admin inviteUser notForSupport",
    "GET /admin/remote-access Admin getRemoteAccess",
    "PUT /admin/remote-access Admin setRemoteAccess",
    "GET /admin/support Admin getSupport",
    "POST /admin/support Admin allowSupport",
    "DELETE /admin/support Admin endSupport",
    "GET /admin/settings Admin getRuntimeSettings",
    "PUT /admin/settings Admin putRuntimeSettings",
    "GET /admin/alarm-audio Admin getAlarmAudio",
    "PUT /admin/alarm-audio Admin putAlarmAudio",
    "GET /admin/alarm-sounds Admin listAlarmSounds",
    "POST /admin/alarm-sounds Admin uploadAlarmSound",
    "DELETE /admin/alarm-sounds/{id} Admin deleteAlarmSound",
    "GET /admin/settings/{key} Admin getSetting",
    "PUT /admin/settings/{key} Admin putSetting",
    "GET /admin/api-keys Admin listAPIKeys",
    "POST /admin/api-keys Admin createAPIKey notForSupport",
    "DELETE /admin/api-keys/{id} Admin revokeAPIKey notForSupport",
    "GET /admin/integrations/mqtt Admin mqttInfo",
    "GET /admin/integrations/opcua Admin opcuaServerInfo",
    "GET /admin/integrations/iec104 Admin iec104ServerInfo",
    "GET /admin/audit Admin listAudit",
    "POST /admin/audit/verify Admin verifyAudit",
    "GET /admin/diagnostics Admin diagnostics",
    "GET /admin/diagnostics/report Admin diagnosticsReport",
    "GET /admin/system Admin systemDiagnostics",
    "GET /admin/system/events Admin systemEvents",
    "GET /admin/system/logs Admin systemLogs",
    "POST /admin/system/services/{id}/{action} Admin serviceAction",
    "POST /admin/system/restart Admin restartServer",
    "GET /admin/record-tables Admin listRecordTables",
    "GET /admin/record-tables/{id} Admin getRecordTableAdmin",
    "POST /admin/record-tables Admin saveRecordTable",
    "PUT /admin/record-tables/{id} Admin saveRecordTable",
    "DELETE /admin/record-tables/{id} Admin deleteRecordTable",
    "GET /admin/users/{id}/kiosk-rotation AdminHMI getKioskRotation",
    "PUT /admin/users/{id}/kiosk-rotation AdminHMI putKioskRotation",
    "GET /admin/pages AdminHMI listPages",
    "POST /admin/pages AdminHMI createPage",
    "GET /admin/pages/{id} AdminHMI getPage",
    "DELETE /admin/pages/{id} AdminHMI deletePage",
    "GET /admin/pages/{id}/draft AdminHMI getPage",
    "PUT /admin/pages/{id}/draft AdminHMI putDraft",
    "GET /admin/pages/{id}/preview AdminHMI adminPreviewPage",
    "POST /admin/pages/{id}/lock AdminHMI lockPage",
    "POST /admin/pages/{id}/unlock AdminHMI unlockPage",
    "POST /admin/pages/{id}/takeover AdminHMI takeoverPage",
    "POST /admin/pages/{id}/validate AdminHMI validatePage",
    "POST /admin/pages/{id}/publish AdminHMI publishPage",
    "POST /admin/pages/{id}/unpublish AdminHMI unpublishPage",
    "POST /admin/pages/{id}/rollback/{version} AdminHMI rollbackPage",
    "GET /admin/pages/{id}/versions AdminHMI pageVersions",
    "GET /admin/pages/{id}/versions/{version} AdminHMI pageVersion",
    "POST /admin/pages/{id}/duplicate AdminHMI duplicatePage",
    "GET /admin/pages/{id}/references AdminHMI pageReferences",
    "GET /admin/pages/{id}/grants AdminHMI getGrants",
    "PUT /admin/pages/{id}/grants AdminHMI putGrants",
    "GET /admin/symbols AdminHMI listSymbols",
    "POST /admin/symbols AdminHMI createSymbol",
    "GET /admin/symbols/{id} AdminHMI getSymbol",
    "PUT /admin/symbols/{id}/draft AdminHMI putSymbolDraft",
    "POST /admin/symbols/{id}/publish AdminHMI publishSymbol",
    "GET /admin/symbols/{id}/usages AdminHMI symbolUsages",
    "POST /admin/symbols/{id}/republish-usages AdminHMI republishUsages",
    "POST /admin/symbols/{id}/duplicate AdminHMI duplicateSymbol",
    "GET /admin/tag-usages AdminHMI tagUsages",
    "POST /admin/tag-replace AdminHMI replaceTags",
    "DELETE /admin/symbols/{id} AdminHMI deleteSymbol",
    "GET /admin/navigation AdminHMI getNavigation",
    "PUT /admin/navigation AdminHMI putNavigation",
    "GET /admin/navigation/preview AdminHMI previewNavigation",
    "GET /admin/page-templates AdminHMI listTemplates",
    "POST /admin/page-templates AdminHMI createTemplate",
    "DELETE /admin/page-templates/{id} AdminHMI deleteTemplate",
    "GET /admin/assets AdminHMI listAssets",
    "POST /admin/assets AdminHMI uploadAsset",
    "DELETE /admin/assets/{id} AdminHMI deleteAsset",
    "POST /admin/export AdminHMI exportProject",
    "POST /admin/import AdminHMI importProject",
};

// Routes whose handlers belong to areas that are not built yet. Each area removes its
// routes from here when it registers their handlers.
const std::set<std::string> kPending = {
    "POST /auth/failover",
    "GET /ext/tags/{id}/history",
    "GET /ext/tags/{id}/aggregate",
    "GET /ext/data-tables",
    "GET /ext/data-tables/{id}/rows",
    "GET /ext/alarms/history",
    "GET /ai/status",
    "POST /ai/chat",
    "POST /ai/approve",
    "POST /ai/stop",
    "GET /ai/thumb/{conv}/{id}",
    "GET /ai/chats",
    "GET /ai/chats/{id}",
    "PUT /ai/chats/{id}",
    "DELETE /ai/chats/{id}",
    "PUT /ai/chats/{id}/display",
    "POST /ai/projects",
    "PUT /ai/projects/{id}",
    "DELETE /ai/projects/{id}",
    "POST /auth/failover-ticket",
    "GET /alarm-sounds/{id}",
    "GET /report-dashboards/{id}/tables/{tableId}/rows",
    "GET /report-dashboards/{id}/tables/{tableId}/values",
    "GET /report-dashboards/{id}/tables/{tableId}/xy",
    "GET /maintenance/overview",
    "GET /maintenance/options",
    "GET /maintenance/report",
    "GET /maintenance/plans",
    "POST /maintenance/plans",
    "GET /maintenance/plans/{id}",
    "PUT /maintenance/plans/{id}",
    "DELETE /maintenance/plans/{id}",
    "GET /maintenance/work-orders",
    "GET /maintenance/work-orders.csv",
    "POST /maintenance/work-orders",
    "GET /maintenance/work-orders/{id}",
    "PUT /maintenance/work-orders/{id}",
    "GET /energy/meters",
    "GET /energy/tariffs",
    "GET /energy/summary",
    "GET /energy/export.csv",
    "GET /energy/events",
    "GET /energy/options",
    "POST /energy/meters",
    "PUT /energy/meters/{id}",
    "DELETE /energy/meters/{id}",
    "PUT /energy/tariffs/{utility}",
    "GET /energy/settings",
    "PUT /energy/settings",
    "POST /energy/report-template",
    "GET /app/logbook",
    "POST /app/logbook",
    "GET /app/logbook/config",
    "GET /app/logbook/sources",
    "GET /app/logbook/export.pdf",
    "GET /app/tags/{id}/history",
    "GET /app/tags/{id}/aggregate",
    "GET /app/data-tables/{id}/rows",
    "GET /app/data-tables/{id}/values",
    "GET /app/data-tables/{id}/xy",
    "POST /app/export-log",
    "GET /app/alarms",
    "POST /app/alarms/ack",
    "POST /app/alarms/shelve",
    "GET /app/alarms/history",
    "GET /app/help",
    "GET /app/recipes/templates",
    "GET /app/recipes/templates/{id}/capture",
    "GET /app/recipes/variance",
    "GET /app/recipes/variance/log",
    "GET /app/recipes/export.csv",
    "POST /app/recipes/import",
    "GET /app/recipes/{id}/versions",
    "POST /app/recipes/{id}/versions/{version}/restore",
    "POST /app/recipes/{id}/undelete",
    "POST /app/recipes/{id}/versions/{version}/review",
    "GET /app/recipes/batch-records",
    "GET /app/recipes/batch-records.csv",
    "GET /app/recipes/batch-records/{id}",
    "GET /app/recipes",
    "POST /app/recipes",
    "GET /app/recipes/{id}",
    "PUT /app/recipes/{id}",
    "DELETE /app/recipes/{id}",
    "GET /app/recipes/{id}/preview",
    "POST /app/recipes/{id}/load",
    "GET /app/oee",
    "GET /app/oee/machines/{id}",
    "GET /app/oee/lines/{id}",
    "GET /app/oee/config",
    "PUT /app/oee/config/{machineId}",
    "DELETE /app/oee/config/{machineId}",
    "PUT /app/oee/settings",
    "GET /app/record-tables/{id}",
    "POST /app/record-tables/{id}/query",
    "POST /app/record-tables/{id}/save",
    "POST /app/record-tables/{id}/delete",
    "POST /app/record-tables/{id}/restore",
    "POST /app/record-tables/{id}/approve",
    "POST /app/record-tables/{id}/revise",
    "GET /app/record-tables/{id}/rows/{rowId}/history",
    "POST /app/record-tables/{id}/import",
    "GET /app/table-views",
    "POST /app/table-views",
    "PUT /app/table-views/{id}",
    "DELETE /app/table-views/{id}",
    "GET /app/data-tables/{id}/status",
    "POST /app/data-tables/{id}/export-jobs",
    "GET /app/export-jobs",
    "GET /app/export-jobs/{id}",
    "GET /app/export-jobs/{id}/download",
    "GET /sql/connections",
    "GET /sql/connections/{id}/tables",
    "GET /sql/connections/{id}/columns",
    "POST /sql/connections/{id}/read",
    "POST /sql/connections/{id}/preview-write",
    "POST /sql/connections/{id}/write",
    "GET /admin/ai",
    "PUT /admin/ai",
    "PUT /admin/logbook/config",
    "GET /admin/lines",
    "POST /admin/lines",
    "PUT /admin/lines/{id}",
    "DELETE /admin/lines/{id}",
    "GET /admin/machines",
    "GET /admin/machines/name-available",
    "GET /admin/machines/{id}",
    "GET /admin/machines/{id}/groups/{gid}/tags.csv",
    "POST /admin/machines",
    "PUT /admin/machines/{id}",
    "PUT /admin/machines/{id}/config",
    "DELETE /admin/machines/{id}",
    "POST /admin/machines/{id}/enable",
    "POST /admin/machines/{id}/disable",
    "POST /admin/machines/{id}/retry",
    "POST /admin/test-connection",
    "POST /admin/preview",
    "POST /admin/browse",
    "POST /admin/discover",
    "GET /admin/machines/{id}/diagnostics",
    "GET /admin/machines/{id}/traffic",
    "POST /admin/machines/{id}/traffic",
    "POST /admin/tags/import-file",
    "GET /admin/simulator",
    "POST /admin/simulator/machines",
    "GET /admin/simulator/machines/{id}/control",
    "PUT /admin/simulator/machines/{id}/control",
    "GET /admin/sql-connections",
    "POST /admin/sql-connections",
    "POST /admin/sql-connections/test",
    "PUT /admin/sql-connections/{id}",
    "DELETE /admin/sql-connections/{id}",
    "GET /admin/redundancy",
    "POST /admin/redundancy/switchover",
    "GET /admin/update",
    "POST /admin/update/check",
    "POST /admin/update/install",
    "GET /admin/backups",
    "POST /admin/backups",
    "PUT /admin/backups/settings",
    "GET /admin/backups/{name}/file",
    "GET /admin/recipe-templates",
    "POST /admin/recipe-templates",
    "GET /admin/recipe-templates/{id}",
    "PUT /admin/recipe-templates/{id}",
    "DELETE /admin/recipe-templates/{id}",
    "GET /admin/recipe-rules",
    "POST /admin/recipe-rules",
    "PUT /admin/recipe-rules/{id}",
    "DELETE /admin/recipe-rules/{id}",
    "GET /admin/notifications",
    "PUT /admin/notifications",
    "POST /admin/notifications/test",
    "GET /admin/notifications/recent",
    "GET /admin/alarms",
    "POST /admin/alarms",
    "PUT /admin/alarms/{id}",
    "DELETE /admin/alarms/{id}",
    "GET /admin/tags/{id}/history",
    "GET /admin/tags/{id}/aggregate",
    "POST /admin/tags/csv/import",
    "POST /admin/tags/csv/export",
    "GET /admin/data-tables",
    "GET /admin/data-tables/{id}",
    "GET /admin/data-tables/{id}/rows",
    "GET /admin/data-tables/{id}/export.csv",
    "POST /admin/data-tables",
    "POST /admin/data-tables/preview-ddl",
    "PUT /admin/data-tables/{id}",
    "DELETE /admin/data-tables/{id}",
    "POST /admin/data-tables/{id}/preview-ddl",
    "POST /admin/data-tables/{id}/columns/{colId}/drop",
    "POST /admin/data-tables/{id}/enable",
    "POST /admin/data-tables/{id}/snapshot",
    "POST /admin/data-tables/{id}/clear",
    "POST /admin/data-tables/{id}/disable",
    "GET /admin/remote-access",
    "PUT /admin/remote-access",
    "GET /admin/support",
    "POST /admin/support",
    "DELETE /admin/support",
    "POST /admin/test-write",  // the writes area's, not mounted by this test
    "GET /admin/settings",
    "PUT /admin/settings",
    "GET /admin/alarm-audio",
    "PUT /admin/alarm-audio",
    "GET /admin/alarm-sounds",
    "POST /admin/alarm-sounds",
    "DELETE /admin/alarm-sounds/{id}",
    "GET /admin/settings/{key}",
    "PUT /admin/settings/{key}",
    "GET /admin/integrations/iec104",
    "GET /admin/diagnostics",
    "GET /admin/diagnostics/report",
    "GET /admin/system",
    "GET /admin/system/events",
    "GET /admin/system/logs",
    "POST /admin/system/services/{id}/{action}",
    "POST /admin/system/restart",
    "GET /admin/record-tables",
    "GET /admin/record-tables/{id}",
    "POST /admin/record-tables",
    "PUT /admin/record-tables/{id}",
    "DELETE /admin/record-tables/{id}",
};

// Writes a table row in the notation of kAllRoutes, so the two lists can be compared as plain
// strings. Method, path, group name and handler are joined by single spaces. Route filters follow
// after one more space, joined by commas, as in "SignedIn emailDashboard
// requireSupervisor,notForSupportOutbound". A row without filters ends at the handler name with no
// trailing space.
std::string describe(const RouteSpec& s) {
  std::string out = fmt::format("{} {} {} {}", s.method, s.path, GroupName(s.group), s.handler);
  // Index 0 gets the space that separates the filters from the handler; later ones get a comma.
  // The filters keep their order in the table, outermost first, so swapping two of them in a row
  // changes the string and fails the comparison. The string_view is turned into a std::string
  // because operator+ needs one here.
  for (size_t i = 0; i < s.filters.size(); ++i) out += (i ? "," : " ") + std::string(s.filters[i]);
  return out;
}

// Identifies a route by method and path together, in the form kPending uses. Neither the path nor
// the handler would do alone: "/maintenance/plans" is listed for both GET and POST, and tagHistory
// serves a route under /ext and another under /admin.
std::string key(const RouteSpec& s) { return fmt::format("{} {}", s.method, s.path); }

// A single object that can be passed as the page service, the access reloader and the catalog
// reloader. It holds no state and its Reload does nothing but return a value-initialised Err.
// RoutesSite keeps it by value, so it has to stay a concrete class: a new pure virtual function in
// one of the three bases must be overridden here as well.
struct Present final : PageService, AccessReloader, CatalogReloader {
  kel::Err Reload(const core::Context&) override { return {}; }
};

// A server over in-memory sessions with an administrator signed in.
struct RoutesSite {
  // The members below depend on their order. The clock comes first because the sessions and the
  // tokens are constructed with it, and the server comes after what it is given pointers to.
  // Destruction runs in reverse, so the server goes before the sessions, the tokens and the clock.
  core::ManualClock clock;
  MemorySessions sessions{clock};
  // The same object issues the cookie in the constructor and is handed to the server as d.tokens.
  // With a second Tokens built on another secret, the cookie would not match what the server
  // checks with, and the signed-in groups could not be reached.
  auth::Tokens tokens{"route-list-secret", clock};
  Present present;
  // Owned here, while the area objects in the tests receive *srv or srv.get(). The site must
  // therefore be declared before them in a test, so that it is destroyed after them.
  std::unique_ptr<Server> srv;
  std::string cookie;

  // Builds the server first and fills the session store afterwards. That order works because the
  // server was given a pointer to the store, not its contents. The pointers lead to members of
  // this very object, so a site has to stay where it was constructed; the tests keep it as a local
  // variable.
  RoutesSite() {
    ServerDeps d;
    d.tokens = &tokens;
    d.sessions = &sessions;
    d.clock = &clock;
    // The three fields get the same object, each through a different base class. With all three
    // set, the page, access and catalog dependencies are present for the routes of the App and
    // AdminHMI groups, which the tree test expects to answer.
    d.pages = &present;
    d.access = &present;
    d.catalog = &present;
    // The tree test sends one request per table row, several hundred in a row, through one server
    // and without moving the clock. Values this large keep the limits from answering in place of a
    // handler.
    d.limits = {1e6, 1e6};
    // The dependencies are moved into the server, so d must not be used after this line. Later
    // changes go through the members themselves, as the PutUser and PutSession calls below do.
    srv = NewServer(std::move(d));
    User u;
    // The number 1 appears three times and has to agree: here, in the session's UserID and in the
    // second argument of Issue. Together they tie the cookie to the session and the session to
    // this user.
    u.ID = 1;
    u.Username = "boss";
    // The Admin and AdminHMI groups pass through requireAdmin, so the tree test needs a user of
    // this role. One administrator is enough for the whole table, since the tests look at which
    // handler a route reaches and not at what other roles are refused.
    u.Role = "admin";
    sessions.PutUser(u);
    Session s;
    // A fixed ID keeps the runs repeatable. The token below is issued for the same ID, which links
    // the cookie to this stored session.
    s.ID = std::string(48, 'a');
    s.UserID = 1;
    // Both times take the same instant, so the session starts with no idle time behind it.
    s.CreatedAt = s.LastSeen = clock.Now();
    // The expiry is counted on the manual clock, not on the time of day. None of the tests moves
    // that clock, so the session stays one hour from its end however long a run takes.
    s.ExpiresAt = clock.Now() + std::chrono::hours(1);
    sessions.PutSession(s);
    // Holds a complete name=value pair, ready to be sent as a Cookie header. The token gets the
    // expiry of the session, so the two run out at the same moment.
    cookie = "tolvane_session=" + *tokens.Issue(s.ID, 1, s.ExpiresAt);
  }
};

// Compares the two lists as vectors, so the order counts as well as the content. A new route has
// to be put at the same position in kAllRoutes as in the table. A changed group, handler or filter
// fails here too, because describe puts them into the string.
TEST(RouteList, HoldsEveryRouteOfTheAPI) {
  std::vector<std::string> table;
  for (const RouteSpec& s : RouteList()) table.push_back(describe(s));
  EXPECT_EQ(table, kAllRoutes);
}

// Registers the areas on one RouteSet and compares what is left over with kPending. The comparison
// works in both directions: a route that loses its handler or a filter shows up as an extra entry,
// and a route that has become ready but is still listed in kPending fails as well. No request is
// sent, so the handlers only have to be registered, not to work.
TEST(RouteList, OnlyRoutesOfMissingAreasArePending) {
  RoutesSite site;
  AccountDeps ad;
  // Gives Accounts a rotation store so that it registers the two kiosk-rotation routes. What
  // matters is that the pointer is set: the last part of this test leaves it out, and the same two
  // routes are pending there.
  struct NoRotations final : KioskRotations {
    // An empty list is returned as a successful result, not as an error.
    Result<std::vector<RotationEntry>> KioskRotation(const core::Context&, int64_t) override {
      return std::vector<RotationEntry>{};
    }
    // Accepts the entries without keeping them and returns a value-initialised Err.
    kel::Err PutKioskRotation(const core::Context&, const Actor&, int64_t,
                              const std::vector<RotationEntry>&) override {
      return {};
    }
  } rotations;
  ad.rotations = &rotations;  // the page service, once it exists
  // The deps hold only a pointer to rotations. That object is declared earlier in the function, so
  // it is destroyed after accounts.
  Accounts accounts(*site.srv, std::move(ad));
  // Value-initialised deps are enough here, and for the other areas below that get them, because
  // the test needs the registered names and runs none of the handlers.
  APIKeys keys(*site.srv, APIKeyDeps{});
  HealthDeps hd;
  // A plain pointer; the site keeps the ownership of the server.
  hd.server = site.srv.get();
  HealthRoutes health(std::move(hd));
  RouteSet set;
  // The Register calls add to the same set, and their order matters only if two areas use the same
  // name, because the later call then replaces the earlier. They have to supply filters as well as
  // handlers: this test never calls Filter itself, yet "GET /ext" and "POST
  // /report-dashboards/{id}/email" are not in kPending, so requireAPIKey and requireSupervisor
  // must come from the areas.
  accounts.Register(set);
  keys.Register(set);
  health.Register(set);
  Designer designer(*site.srv, DesignerDeps{});
  designer.Register(set);
  Runtime runtime(*site.srv, RuntimeDeps{});
  runtime.Register(set);
  ExchangeRoutes exchange(*site.srv, ExchangeDeps{});
  exchange.Register(set);
  ReportDeps rd;
  // Lets the reports area check a password again through the accounts area without knowing its
  // type. The callback takes four arguments and adds the fixed "password" as the fourth of the
  // five that RecheckPassword gets, with wrong passed on last. It captures accounts by reference,
  // which holds because accounts is declared before reports and so outlives it.
  rd.recheckPassword = [&accounts](const core::Context& ctx, int64_t userID,
                                   std::string_view password, std::string_view wrong) {
    return accounts.RecheckPassword(ctx, userID, password, "password", wrong);
  };
  ReportRoutes reports(*site.srv, std::move(rd));
  reports.Register(set);
  DashboardRoutes dashboards(*site.srv, DashboardDeps{});
  dashboards.Register(set);
  // Built from value-initialised deps and declared before the DemoPlant routes that are
  // constructed with it, so it is still there for as long as they exist.
  demoplant::Plant plant(demoplant::Deps{});
  DemoPlant demo(*site.srv, plant);
  demo.Register(set);
  // The hub's handler; the application registers it.
  set.Handle("liveSnapshot", [](Response&, Request&) {});
  // An empty registry is enough to create the handler. Its name makes "GET /admin/protocols"
  // ready, while the liveSnapshot name above covers two rows at once, "GET /ext/values" and "GET
  // /admin/live".
  driver::Registry drivers;
  set.Handle("protocols", ProtocolsHandler(drivers));
  // A sorted set is used because Pending answers in table order, while kPending is grouped by
  // area. "POST /admin/test-write", for example, stands after the support routes there but among
  // the machine routes in the table.
  std::set<std::string> pending;
  for (const RouteSpec* s : set.Pending()) pending.insert(key(*s));
  // When an area gains handlers, its routes have to leave kPending in the same change. The tree
  // test below reads the same list to decide which routes should answer 404.
  EXPECT_EQ(pending, kPending);

  // Without a page service the kiosk rotations wait for it.
  Accounts bare(*site.srv, AccountDeps{});
  // A second set is needed because the first already holds the kiosk-rotation handlers, and
  // RouteSet offers no way to take a name out again.
  RouteSet without;
  bare.Register(without);
  std::set<std::string> waiting;
  // Only the accounts area is registered in this set, so many routes of other areas are pending
  // too. Selecting by path keeps the check to the two rows it is about.
  for (const RouteSpec* s : without.Pending())
    if (s->path.find("kiosk-rotation") != std::string_view::npos) waiting.insert(key(*s));
  // The exact set shows that both methods wait for the store. Had only GET or only PUT been left
  // out, the comparison would fail.
  EXPECT_EQ(waiting, (std::set<std::string>{"GET /admin/users/{id}/kiosk-rotation",
                                            "PUT /admin/users/{id}/kiosk-rotation"}));
}

// Gives every route outside kPending a handler that answers with its own name, builds the real
// tree and sends one request per table row. A ready route must return its handler's name, and a
// pending one must get the API's answer for an unknown path.
TEST(RouteList, EveryReadyRouteReachesItsHandlerAndPendingOnesAreUnknown) {
  RoutesSite site;
  RouteSet set;
  for (const RouteSpec& s : RouteList()) {
    // Handlers are stored by name, not by route, so a ready and a pending route that share a name
    // and lack nothing else would both be mounted. The two tagHistory rows are both pending now;
    // if just one left kPending, the handler given for it would mount the other too, and the 404
    // check on that one would fail.
    if (kPending.contains(key(s))) continue;
    // Copied into a string that the lambda captures by value, so each handler still has its own
    // name when the requests arrive after the loop. A name that occurs in several rows, such as
    // listTags, is registered again with an equal handler, which changes nothing.
    std::string name(s.handler);
    set.Handle(name, [name](Response& w, Request&) {
      // An unusual status marks the answer as coming from the handler. A plain 200 could not be
      // told apart from a success written somewhere else on the way.
      w.WriteHeader(299);
      w.Write(name);
    });
  }
  // These two filters hand the handler back unchanged. They are the only ones the ready routes
  // need beyond those a RouteSet knows from the start. When a route with another filter leaves
  // kPending, that filter has to be added here: "GET /energy/options" without requireEnergyEditor
  // would stay unmounted and answer 404 instead of 299.
  set.Filter("requireAPIKey", [](Handler h) { return h; });
  set.Filter("requireSupervisor", [](Handler h) { return h; });
  // Comes after the last Handle and Filter call, so that the set is complete when the tree is
  // built from its hooks. The groups' own filters are the server's real ones here, apart from the
  // key gate replaced above.
  Handler tree = site.srv->Routes(nullptr, set.Hooks());
  for (const RouteSpec& s : RouteList()) {
    // The paths in the table are relative to this prefix, so it has to be put back for a request
    // to the whole tree.
    std::string path = "/api/v1";
    // Turns the route pattern into a path that can be requested by copying the literal characters
    // and replacing each parameter. "/admin/pages/{id}/versions/{version}" becomes
    // "/api/v1/admin/pages/7/versions/7".
    for (size_t i = 0; i < s.path.size(); ++i) {
      if (s.path[i] != '{') {
        path += s.path[i];
        continue;
      }
      // No literal segment in the table is called 7, so a filled-in parameter cannot match a fixed
      // path such as "/admin/reports/preview" by accident.
      path += "7";
      // Jumps to the closing brace, and the loop's ++i then steps past it. In
      // "/ext/tags/{id}/history" the brace opens at 10 and closes at 13, so copying goes on at 14
      // with the slash. Every '{' in the table needs its '}': find would otherwise return npos,
      // and the increment would wrap i round to 0.
      i = s.path.find('}', i);
    }
    // The same headers go out for every row, including the Open and Ext ones, so the loop needs no
    // case per group. The session also outlasts rows such as "POST /auth/logout", because the
    // handlers behind them only write their names.
    RequestSpec rq{
        std::string(s.method), path, {{"Cookie", site.cookie}, {"X-Requested-With", "test"}}};
    Response w = Serve(tree, rq);
    // Uses the list that the test above compares with the real areas, so both tests have the same
    // idea of which routes are ready.
    if (kPending.contains(key(s))) {
      EXPECT_EQ(w.Status(), 404) << key(s);
      // The text shows that the 404 is the API's own answer for an unknown path and not one from
      // elsewhere in the tree.
      EXPECT_NE(w.Body().find("No such API endpoint"), std::string::npos) << key(s);
    } else {
      // The body is printed on failure because it usually holds the reason, for instance the
      // refusal of a filter that stopped the request.
      EXPECT_EQ(w.Status(), 299) << key(s) << " " << w.Body();
      // The status alone would also be 299 if the request had landed on a neighbouring pattern.
      // The name in the body proves that the router chose the handler of this very row.
      EXPECT_EQ(w.Body(), s.handler) << key(s);
    }
  }
  // The key gate lets HEAD through, so the external API answers it.
  RequestSpec head{"HEAD", "/api/v1/ext", {}};
  // The table lists only GET for /ext, so the name in the body shows that a HEAD request is led to
  // the GET handler. The request carries neither the cookie nor the other header, so this route
  // does not depend on a sign-in.
  EXPECT_EQ(Serve(tree, head).Body(), "extInfo");
}

// Follows one route from not ready to ready. With its handler alone it is held back, and once its
// filter is given it is mounted with that filter in front of the handler.
TEST(RouteList, ARouteWithoutItsFilterIsNotMounted) {
  RoutesSite site;
  RouteSet set;
  // The route also names notForSupportOutbound, but a RouteSet knows that one from its
  // construction. That leaves requireSupervisor as the one thing lacking.
  set.Handle("emailDashboard", [](Response& w, Request&) { w.WriteHeader(299); });
  const RouteSpec* email = nullptr;
  // The loop variable is a reference, so the address kept is that of the table's own row and not
  // of a copy. The handler name occurs in one row; if there were several, the last would be taken.
  for (const RouteSpec& s : RouteList())
    if (s.handler == "emailDashboard") email = &s;
  // ASSERT ends the test here if the row is not found, because the next line dereferences the
  // pointer.
  ASSERT_NE(email, nullptr);
  EXPECT_FALSE(set.Ready(*email)) << "requireSupervisor is missing";
  // Unlike the pass-through filters of the test above, this one leaves a trace in the response.
  // The inner lambda captures next by value, because it runs on a request, long after the outer
  // call has returned.
  set.Filter("requireSupervisor", [](Handler next) -> Handler {
    return [next](Response& w, Request& r) {
      // Set before next is called, so the header is already in place when the handler writes its
      // status.
      w.Header().Set("X-Filtered", "yes");
      next(w, r);
    };
  });
  // The same row and the same set now give the opposite answer, so readiness follows what the set
  // holds at the time of the call.
  EXPECT_TRUE(set.Ready(*email));
  // Built only now, after the filter was added, so that the route is among those mounted. It is
  // the only route with a handler in this set.
  Handler tree = site.srv->Routes(nullptr, set.Hooks());
  // A SignedIn route, so the request needs the cookie to get through requireAuth. The 3 fills the
  // {id} parameter; the handler does not read it.
  Response w = Serve(tree, RequestSpec{"POST",
                                       "/api/v1/report-dashboards/3/email",
                                       {{"Cookie", site.cookie}, {"X-Requested-With", "t"}}});
  // The status shows that the request came through the group's filter, the filter given above and
  // notForSupportOutbound to the handler.
  EXPECT_EQ(w.Status(), 299);
  // Proves that Mount really wraps the handler in the filter. Ready alone only says that the
  // filter's name is known, and the status would be 299 even if the filter had been left out of
  // the chain.
  EXPECT_EQ(w.Header().Get("X-Filtered"), "yes");
}

}  // namespace
}  // namespace kel::api
