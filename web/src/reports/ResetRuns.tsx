// Deleting made reports: of every report (with the dashboards' saved copies, and on
// request every logged row of the data tables) or of chosen reports. The server counts
// first and asks for the administrator's password before anything goes.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors, type ApiClient } from '../api/client';
import { useShell } from '../shell/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice } from '../ui/controls';
import type { Report } from './api';

export interface ResetBody {
  password: string;
  reportIds: number[];
  check: boolean;
  data: boolean;
}

export interface ResetCounts {
  count?: number;
  deleted?: number;
  tables?: number;
  rows?: number;
}

export const resetRuns = (api: ApiClient, body: ResetBody) => api.post<ResetCounts>('/admin/reports/runs/reset', body, { activity: true });

// What the count answer means, in a sentence.
export function resetPlan(c: ResetCounts, every: boolean, data: boolean): string {
  const runs = `${c.count ?? 0} ${c.count === 1 ? 'made report' : 'made reports'}${every ? ' and saved dashboard copies' : ''}`;
  const rows = data ? `, and ${c.rows ?? 0} logged ${c.rows === 1 ? 'row' : 'rows'} in ${c.tables ?? 0} data ${c.tables === 1 ? 'table' : 'tables'}` : '';
  return `This deletes ${runs}${rows}. It cannot be undone.`;
}

export function resetDone(c: ResetCounts, data: boolean): string {
  const rows = data ? ` ${c.rows ?? 0} logged rows were erased from ${c.tables ?? 0} data tables.` : '';
  return `Deleted ${c.deleted ?? 0}.${rows}`;
}

export function ResetRunsDialog({ reports, onClose }: { reports: Report[]; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [every, setEvery] = useState(true);
  const [chosen, setChosen] = useState<number[]>([]);
  const [data, setData] = useState(false);
  const [password, setPassword] = useState('');
  const body = (check: boolean): ResetBody => ({ password, reportIds: every ? [] : chosen, check, data: every && data });
  const count = useMutation({ mutationFn: () => resetRuns(api, body(true)) });
  const reset = useMutation({
    mutationFn: () => resetRuns(api, body(false)),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['report-runs'] }),
  });
  // A changed choice needs a new count before anything is deleted.
  const changed = () => {
    count.reset();
    reset.reset();
  };
  const err = reset.error ?? count.error;
  const fe = fieldErrors(err);
  const ready = every || chosen.length > 0;
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (ready) count.mutate();
  };
  return (
    <Dialog title="Delete made reports" onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        <p className="muted">Made reports and their files and signatures are deleted; the report definitions stay.</p>
        <fieldset className="fieldset">
          <legend>Which reports</legend>
          <div>
            <label className="field--check">
              <input type="radio" name="reset-scope" checked={every} onChange={() => (setEvery(true), changed())} /> Every report, with the saved copies of report dashboards
            </label>
          </div>
          <div>
            <label className="field--check">
              <input type="radio" name="reset-scope" checked={!every} onChange={() => (setEvery(false), setData(false), changed())} /> Only the reports chosen here
            </label>
          </div>
          {!every ? (
            <div className="reset-reports">
              {reports.length === 0 ? <p className="muted">No reports yet.</p> : null}
              {reports.map((r) => (
                <CheckField
                  key={r.id}
                  label={r.name}
                  checked={chosen.includes(r.id)}
                  onChange={(e) => (setChosen(e.target.checked ? [...chosen, r.id] : chosen.filter((x) => x !== r.id)), changed())}
                />
              ))}
            </div>
          ) : null}
        </fieldset>
        {every ? <CheckField label="Also erase every logged row of every data table (the tables and their settings stay)" checked={data} onChange={(e) => (setData(e.target.checked), changed())} error={fe.data} /> : null}
        <Field label="Your password" type="password" autoComplete="current-password" value={password} onChange={(e) => (setPassword(e.target.value), reset.reset())} error={fe.password} />
        {err && !Object.keys(fe).length ? <ErrorNotice error={err} /> : null}
        {count.data && !reset.data ? <Notice kind="warning">{resetPlan(count.data, every, every && data)}</Notice> : null}
        {reset.data ? <Notice kind="info">{resetDone(reset.data, every && data)}</Notice> : null}
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            {reset.data ? 'Close' : 'Cancel'}
          </button>
          <button type="submit" className="btn" disabled={!ready || count.isPending || !!reset.data}>
            Count what goes
          </button>
          <button type="button" className="btn btn--danger" disabled={!count.data || reset.isPending || !!reset.data} onClick={() => reset.mutate()}>
            Delete them
          </button>
        </div>
      </form>
    </Dialog>
  );
}
