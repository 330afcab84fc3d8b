// Deleting made reports: every report's runs and saved copies, or one report's runs, after
// the person's password and a count of what goes. Logged data can go too, with every report.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { fieldErrors } from '../api/client';
import { useShell } from '../screens/context';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice, SelectField } from '../ui/controls';
import { reportsApi, type Report, type ResetAnswer } from './api';

const n = (v: number | undefined) => (v ?? 0).toLocaleString();

export function countText(a: ResetAnswer, data: boolean): string {
  const made = a.count ?? 0;
  const base = made === 0 ? 'Nothing has been made yet, so no report goes.' : `${n(made)} made ${made === 1 ? 'report goes' : 'reports go'} (runs, their files and saved copies).`;
  return data ? `${base} Logged data goes too: ${n(a.rows)} rows in ${n(a.tables)} data tables.` : base;
}

export function ResetRunsDialog({ reports, onClose }: { reports: Report[]; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [which, setWhich] = useState('all');
  const [data, setData] = useState(false);
  const [password, setPassword] = useState('');
  const all = which === 'all';
  const body = () => ({ password, data: all && data, reportIds: all ? undefined : [Number(which)] });
  const check = useMutation({ mutationFn: () => reportsApi.resetRuns(api, { ...body(), check: true }) });
  const reset = useMutation({
    mutationFn: () => reportsApi.resetRuns(api, body()),
    onSuccess: () => void qc.invalidateQueries({ queryKey: ['report-runs'] }),
  });
  const fe = { ...fieldErrors(check.error), ...fieldErrors(reset.error) };
  const error = [reset.error, check.error].find((e) => e && Object.keys(fieldErrors(e)).length === 0);
  // A change to what is chosen asks for a new count.
  const change = (f: () => void) => {
    f();
    check.reset();
    reset.reset();
  };
  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (check.data) reset.mutate();
    else check.mutate();
  };
  if (reset.data) {
    return (
      <Dialog title="Made reports deleted" onClose={onClose}>
        <Notice kind="info">
          {n(reset.data.deleted)} deleted.{reset.data.tables !== undefined ? ` ${n(reset.data.rows)} logged rows cleared in ${n(reset.data.tables)} data tables.` : ''}
        </Notice>
        <div className="form__actions">
          <button type="button" className="btn btn--primary" onClick={onClose}>
            Close
          </button>
        </div>
      </Dialog>
    );
  }
  return (
    <Dialog title="Delete made reports" onClose={onClose}>
      <form onSubmit={submit} noValidate>
        <p>The reports themselves stay; what they have made goes, and cannot be brought back, except from a backup made before.</p>
        {error ? <ErrorNotice error={error} /> : null}
        <SelectField
          label="Of which report"
          value={which}
          options={[['all', 'Every report'], ...reports.map((r) => [String(r.id), r.name] as const)]}
          onChange={(e) => change(() => setWhich(e.target.value))}
        />
        <CheckField
          label="Also clear the logged data of every data table"
          checked={all && data}
          disabled={!all}
          onChange={(e) => change(() => setData(e.target.checked))}
          error={fe.data}
        />
        <Field label="Your password" type="password" autoComplete="current-password" value={password} onChange={(e) => change(() => setPassword(e.target.value))} error={fe.password} />
        {check.data ? <Notice kind="warning">{countText(check.data, all && data)}</Notice> : null}
        <div className="form__actions">
          <button type="button" className="btn" onClick={onClose}>
            Cancel
          </button>
          {check.data ? (
            <button type="submit" className="btn btn--danger" disabled={reset.isPending || (check.data.count ?? 0) === 0 && !(all && data)}>
              {reset.isPending ? 'Deleting…' : 'Delete them'}
            </button>
          ) : (
            <button type="submit" className="btn btn--primary" disabled={check.isPending || password === ''}>
              {check.isPending ? 'Counting…' : 'Count what goes'}
            </button>
          )}
        </div>
      </form>
    </Dialog>
  );
}
