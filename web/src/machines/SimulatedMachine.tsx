// Adding a machine the server hosts itself: a simulated Modbus TCP machine (the
// simulator's standard tags, only while the simulator is on) or a machine of internal
// tags with their signals. The server picks the address; its refusals land at the field
// or tag row they name.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useState, type FormEvent } from 'react';
import { useNavigate } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { machinesApi } from '../api/machines';
import {
  hasPeriod,
  INTERNAL_TYPES,
  internalTagErrors,
  newInternalTag,
  newSimulatedForm,
  PATTERNS,
  simulatedBody,
  simulatorApi,
  writableShown,
  type InternalTagRow,
  type SimulatedBody,
  type SimulatedForm,
} from './simulated';
import { Dialog } from '../ui/dialog';
import { CheckField, ErrorNotice, Field, Notice, SelectField, Spinner } from '../ui/controls';
import { useShell } from '../shell/context';
import { dropRow, patchRow, rowKey } from '../ui/rowkey';

const MAX_TAGS = 500;

export function SimulatedMachineDialog({ onClose }: { onClose: () => void }) {
  const { api } = useShell();
  const status = useQuery({ queryKey: ['simulator'], queryFn: () => simulatorApi.status(api) });
  if (status.isPending) return <Dialog title="Simulated or internal machine" onClose={onClose}><Spinner label="Loading…" /></Dialog>;
  if (status.error) return <Dialog title="Simulated or internal machine" onClose={onClose}><ErrorNotice error={status.error} /></Dialog>;
  return <SimulatedMachineForm initial={newSimulatedForm(status.data)} enabled={status.data.enabled} onClose={onClose} />;
}

function SimulatedMachineForm({ initial, enabled, onClose }: { initial: SimulatedForm; enabled: boolean; onClose: () => void }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const navigate = useNavigate();
  const lines = useQuery({ queryKey: ['lines'], queryFn: () => machinesApi.lines(api) });
  const [f, setF] = useState<SimulatedForm>(initial);
  const [local, setLocal] = useState<Record<string, string>>({});
  // The tag rows as they were when the form was sent: the refusals count positions in
  // them, and follow those rows wherever they are now.
  const [sent, setSent] = useState<InternalTagRow[]>([]);
  const save = useMutation({
    mutationFn: (body: SimulatedBody) => simulatorApi.create(api, body),
    onSuccess: (r) => {
      qc.setQueryData(['machine', r.machine.id], r.machine);
      void qc.invalidateQueries({ queryKey: ['machines'] });
      void qc.invalidateQueries({ queryKey: ['tag-tree'] });
      void qc.invalidateQueries({ queryKey: ['plant'] });
      void qc.invalidateQueries({ queryKey: ['simulator'] });
      onClose();
      navigate(`/admin/machines/${r.machine.id}`);
    },
  });
  const { own, rows } = internalTagErrors({ ...local, ...fieldErrors(save.error) });
  const placed = ['name', 'lineId', 'scanMs', 'tags'];
  const general = save.error && !Object.keys(own).some((k) => placed.includes(k)) && Object.keys(rows).length === 0 ? (save.error as ApiError).message : null;
  const errorsOf = (t: InternalTagRow) => {
    const at = sent.findIndex((x) => rowKey(x) === rowKey(t));
    return at < 0 ? {} : (rows[at] ?? {});
  };
  const setTag = (key: string, patch: Partial<InternalTagRow>) => setF((x) => ({ ...x, tags: patchRow(x.tags, key, patch) }));
  const submit = (e: FormEvent) => {
    e.preventDefault();
    const r = simulatedBody(f);
    setSent(f.tags);
    setLocal(r.errors);
    if (r.body) save.mutate(r.body);
  };

  return (
    <Dialog title="Simulated or internal machine" onClose={onClose} wide>
      <form onSubmit={submit} noValidate>
        {general ? <Notice kind="error">{general}</Notice> : null}
        <fieldset className="field">
          <legend>Kind</legend>
          <label className="radio">
            <input type="radio" name="sim-kind" checked={!f.internal} disabled={!enabled} onChange={() => setF((x) => ({ ...x, internal: false }))} /> Simulated Modbus TCP machine
            (standard tags)
          </label>
          <label className="radio">
            <input type="radio" name="sim-kind" checked={f.internal} onChange={() => setF((x) => ({ ...x, internal: true }))} /> Internal tags (values live in Kelvanor)
          </label>
          {!enabled ? <p className="muted small">The built-in simulator is turned off on this server (simulator.enabled in config.yaml); internal tags work without it.</p> : null}
        </fieldset>
        <Field label="Name" value={f.name} onChange={(e) => setF((x) => ({ ...x, name: e.target.value }))} error={own.name} autoFocus />
        <SelectField
          label="Line"
          value={f.lineId}
          onChange={(e) => setF((x) => ({ ...x, lineId: e.target.value }))}
          error={own.lineId}
          options={[['', 'No line'], ...(lines.data ?? []).map((l) => [String(l.id), l.name] as const)]}
        />
        <Field label="Scan period (ms)" inputMode="numeric" placeholder="500" value={f.scanMs} onChange={(e) => setF((x) => ({ ...x, scanMs: e.target.value }))} error={own.scanMs} />
        {f.internal ? (
          <section aria-label="Internal tags">
            <h4>Tags</h4>
            {own.tags ? <Notice kind="error">{own.tags}</Notice> : null}
            {f.tags.map((t, i) => {
              const key = rowKey(t);
              return <TagRow key={key} index={i} tag={t} errors={errorsOf(t)} onChange={(p) => setTag(key, p)} onRemove={() => setF((x) => ({ ...x, tags: dropRow(x.tags, key) }))} />;
            })}
            <button
              type="button"
              className="btn btn--small"
              disabled={f.tags.length >= MAX_TAGS}
              onClick={() => setF((x) => ({ ...x, tags: [...x.tags, newInternalTag(x.tags.length)] }))}
            >
              Add tag
            </button>
          </section>
        ) : null}
        <div className="form__actions">
          <button type="button" className="btn btn--ghost" onClick={onClose}>
            Cancel
          </button>
          <button type="submit" className="btn btn--primary" disabled={save.isPending}>
            Add machine
          </button>
        </div>
      </form>
    </Dialog>
  );
}

function TagRow({ index, tag, errors, onChange, onRemove }: { index: number; tag: InternalTagRow; errors: Record<string, string>; onChange: (p: Partial<InternalTagRow>) => void; onRemove: () => void }) {
  const n = index + 1;
  const other = Object.entries(errors).filter(([k]) => !['name', 'dataType', 'unit', 'simulation.pattern', 'simulation.min', 'simulation.max', 'simulation.periodS', 'simulation.values', 'simulation.source', 'simulation.expr', 'writable'].includes(k));
  return (
    <fieldset className="card" aria-label={`Tag ${n}`} data-tag-row={index}>
      <div className="form__row">
        <Field label={`Tag ${n} name`} value={tag.name} onChange={(e) => onChange({ name: e.target.value })} error={errors.name} />
        <SelectField label={`Tag ${n} type`} value={tag.dataType} onChange={(e) => onChange({ dataType: e.target.value })} error={errors.dataType} options={INTERNAL_TYPES.map((d) => [d, d] as const)} />
        <Field label={`Tag ${n} unit`} value={tag.unit} onChange={(e) => onChange({ unit: e.target.value })} error={errors.unit} />
        <SelectField label={`Tag ${n} signal`} value={tag.pattern} onChange={(e) => onChange({ pattern: e.target.value })} error={errors['simulation.pattern']} options={PATTERNS} />
      </div>
      <div className="form__row">
        <Field label={`Tag ${n} minimum`} inputMode="decimal" value={tag.min} onChange={(e) => onChange({ min: e.target.value })} error={errors['simulation.min']} />
        <Field label={`Tag ${n} maximum`} inputMode="decimal" value={tag.max} onChange={(e) => onChange({ max: e.target.value })} error={errors['simulation.max']} />
        {hasPeriod(tag.pattern) ? (
          <Field label={`Tag ${n} period (s)`} inputMode="decimal" value={tag.periodS} onChange={(e) => onChange({ periodS: e.target.value })} error={errors['simulation.periodS']} />
        ) : null}
        {tag.pattern === 'list' ? (
          <Field label={`Tag ${n} values`} hint="Separated by commas" value={tag.values} onChange={(e) => onChange({ values: e.target.value })} error={errors['simulation.values']} />
        ) : null}
        {tag.pattern === 'follow' ? (
          <Field label={`Tag ${n} follows`} hint="Another tag of this machine" value={tag.source} onChange={(e) => onChange({ source: e.target.value })} error={errors['simulation.source']} />
        ) : null}
        {tag.pattern === 'calc' ? (
          <Field label={`Tag ${n} expression`} value={tag.expr} onChange={(e) => onChange({ expr: e.target.value })} error={errors['simulation.expr']} />
        ) : null}
        <CheckField label={`Tag ${n} writable`} checked={writableShown(tag)} onChange={(e) => onChange({ writable: e.target.checked })} error={errors.writable} />
        <button type="button" className="btn btn--small btn--ghost" onClick={onRemove}>
          Remove tag {n}
        </button>
      </div>
      {other.map(([k, v]) => (
        <p key={k} className="field__error">
          {v}
        </p>
      ))}
    </fieldset>
  );
}
