// The plant screens' report-dashboard component: the library beside the chosen dashboard,
// inside the component's own box.
import { useState } from 'react';
import type { WidgetProps } from '../runtime/context';
import { DashboardLibrary, DashboardViewer } from './Dashboards';
import './reports.css';

export function LiveReports({ p }: WidgetProps) {
  const start = Number(p.dashboardId) || 0;
  const [open, setOpen] = useState(start);
  return (
    <div className="live-reports">
      {open > 0 ? (
        <DashboardViewer
          id={open}
          back={
            <button type="button" className="btn btn--small btn--ghost" onClick={() => setOpen(0)}>
              ◂ All dashboards
            </button>
          }
        />
      ) : (
        <DashboardLibrary onOpen={setOpen} />
      )}
    </div>
  );
}

export const REPORTS = { 'data.liveReports': LiveReports };
