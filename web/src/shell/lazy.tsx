// The shell's screens, each loaded when it is first opened: the sign-in page and the
// shell's frame carry none of their code, and a screen brings only what it uses (the
// designer its editor, a plant screen its widgets), which over a slow link is seconds.
import { lazy, type ComponentType } from 'react';
import { Spinner } from '../ui/controls';

// The export `name` of the module that load brings, as a component loaded on first use.
export function lazyScreen<M, K extends keyof M>(load: () => Promise<M>, name: K): M[K] {
  return lazy(() => load().then((m) => ({ default: m[name] as unknown as ComponentType<object> }))) as unknown as M[K];
}

// Shown in the content area while a screen's code arrives.
export function ScreenLoading() {
  return (
    <div className="page">
      <Spinner label="Loading the screen…" />
    </div>
  );
}

export const AlarmDefs = lazyScreen(() => import('../alarms/AlarmDefs'), 'AlarmDefs');
export const AlarmAudioSettings = lazyScreen(() => import('../alarms/AlarmAudioSettings'), 'AlarmAudioSettings');
export const AlarmHistory = lazyScreen(() => import('../alarms/AlarmHistory'), 'AlarmHistory');
export const AlarmList = lazyScreen(() => import('../alarms/AlarmList'), 'AlarmList');
export const ApiKeys = lazyScreen(() => import('../accounts/ApiKeys'), 'ApiKeys');
export const AuditLog = lazyScreen(() => import('../accounts/AuditLog'), 'AuditLog');
export const OutsideData = lazyScreen(() => import('../admin/SqlBrowser'), 'OutsideData');
export const DataTableEdit = lazyScreen(() => import('../datatables/DataTableEdit'), 'DataTableEdit');
export const DataTableRows = lazyScreen(() => import('../datatables/DataTableRows'), 'DataTableRows');
export const Directory = lazyScreen(() => import('../accounts/Directory'), 'Directory');
export const DataTables = lazyScreen(() => import('../datatables/DataTables'), 'DataTables');
export const Recipes = lazyScreen(() => import('../recipes/Recipes'), 'Recipes');
export const BatchRecords = lazyScreen(() => import('../recipes/RecipeRecords'), 'BatchRecords');
export const RecipeVariance = lazyScreen(() => import('../recipes/RecipeRecords'), 'RecipeVariance');
export const RecipeRules = lazyScreen(() => import('../recipes/RecipeTemplates'), 'RecipeRules');
export const RecipeTemplates = lazyScreen(() => import('../recipes/RecipeTemplates'), 'RecipeTemplates');
export const Discover = lazyScreen(() => import('../machines/Discover'), 'Discover');
export const Integrations = lazyScreen(() => import('../admin/Integrations'), 'Integrations');
export const ReportEdit = lazyScreen(() => import('../reports/Reports'), 'ReportEdit');
export const Reports = lazyScreen(() => import('../reports/Reports'), 'Reports');
export const DashboardsPage = lazyScreen(() => import('../reports/Dashboards'), 'DashboardsPage');
export const DashboardViewerPage = lazyScreen(() => import('../reports/Dashboards'), 'DashboardViewerPage');
export const DashboardDesignerPage = lazyScreen(() => import('../reports/Designer'), 'DashboardDesignerPage');
export const LiveValues = lazyScreen(() => import('../live/LiveView'), 'LiveValues');
export const MachinePage = lazyScreen(() => import('../machines/MachinePage'), 'MachinePage');
export const Notifications = lazyScreen(() => import('../notify/Notifications'), 'Notifications');
export const Machines = lazyScreen(() => import('../machines/Machines'), 'Machines');
export const Profile = lazyScreen(() => import('../accounts/Profile'), 'Profile');
export const Users = lazyScreen(() => import('../accounts/Users'), 'Users');
export const Trends = lazyScreen(() => import('../history/Trends'), 'Trends');
export const RuntimeScreen = lazyScreen(() => import('../runtime/RuntimeScreen'), 'RuntimeScreen');
export const Editor = lazyScreen(() => import('../designer/Editor'), 'Editor');
export const PageList = lazyScreen(() => import('../designer/PageList'), 'PageList');
export const Library = lazyScreen(() => import('../designer/library/Library'), 'Library');
export const Energy = lazyScreen(() => import('../production/Energy'), 'Energy');
export const Logbook = lazyScreen(() => import('../production/Logbook'), 'Logbook');
export const Maintenance = lazyScreen(() => import('../production/Maintenance'), 'Maintenance');
export const Oee = lazyScreen(() => import('../production/Oee'), 'Oee');
export const RecordTableEdit = lazyScreen(() => import('../production/RecordTables'), 'RecordTableEdit');
export const RecordTableRows = lazyScreen(() => import('../production/RecordTables'), 'RecordTableRows');
export const RecordTables = lazyScreen(() => import('../production/RecordTables'), 'RecordTables');
