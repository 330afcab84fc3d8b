// One machine: its state, its own fields (edited in the machine dialog) and the tags
// editor, whose groups and tags are saved as the machine's whole configuration in one
// request. Refusals are shown at the field the server names.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useState } from 'react';
import { Link, useParams } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { machinesApi, type Group, type Machine, type Tag } from '../api/machines';
import { machineErrorText, machineStateLabel } from '../format';
import { BYTE_ORDERS, configBody, groupErrors, newGroup, newTag, readNumber, REGISTER_TYPES } from './config';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField, Spinner } from '../ui/controls';
import { WINDOW_FROM, WindowedTbody } from '../ui/virtual';
import { formatInstant } from '../alarms/AlarmList';
import { useProtocols } from './hooks';
import { useShell } from '../shell/context';
import { GroupFiles } from './GroupFiles';
import { commissionApi, connOf } from './commission';
import { typeChoices, typeValue } from './types';
import { MachineDialog } from './MachineForm';
import { BrowsePanel, PreviewPanel } from './PreviewPanels';
import { MachineTraffic } from './MachineTraffic';

export function MachinePage() {
  const { api } = useShell();
  const id = Number(useParams().id);
  const machine = useQuery({ queryKey: ['machine', id], queryFn: () => machinesApi.get(api, id), refetchInterval: 5000 });
  const protocols = useProtocols(api);
  const [editing, setEditing] = useState(false);
  if (!machine.data) {
    return (
      <div className="page">
        <PageHead title="Machine" meta={<Link to="/admin/machines">All machines</Link>} />
        {machine.isPending ? <Spinner label="Loading…" /> : <ErrorNotice error={machine.error} />}
      </div>
    );
  }
  const m = machine.data;
  const proto = protocols.data?.find((p) => p.id === m.protocol);
  const items = proto?.items ?? false;
  return (
    <div className="page">
      <PageHead title={m.name} meta={<Link to="/admin/machines">All machines</Link>}>
        <button type="button" className="btn" onClick={() => setEditing(true)}>
          Edit machine
        </button>
      </PageHead>
      <section className="card">
        <span className={`state state--${m.status}`} data-state={m.status}>
          <span className="state__dot" aria-hidden="true" />
          {machineStateLabel(m.status)}
        </span>{' '}
        <span className="muted small">
          {proto?.name ?? m.protocol} · {m.ip ? `${m.ip}:${m.port}` : m.settings?.endpoint ?? ''} · last answer {formatInstant(m.lastSeen)}
          {m.errorCode ? ` · ${machineErrorText(m.errorCode)}` : ''}
        </span>
      </section>
      <TagsEditor machine={m} items={items} browse={proto?.browse ?? false} />
      <MachineTraffic machineId={m.id} />
      {editing ? <MachineDialog machine={m} onClose={() => setEditing(false)} /> : null}
    </div>
  );
}

type NumKey = 'address' | 'scale' | 'offset' | 'deadband' | 'writeMin' | 'writeMax';
const NULLABLE: Record<NumKey, boolean> = { address: false, scale: false, offset: false, deadband: false, writeMin: true, writeMax: true };

function TagsEditor({ machine, items, browse }: { machine: Machine; items: boolean; browse: boolean }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [groups, setGroups] = useState<Group[]>(machine.groups ?? []);
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [dirty, setDirty] = useState(false);
  const [outside, setOutside] = useState<string | null>(null);
  const [result, setResult] = useState<string[] | null>(null);
  const [browsing, setBrowsing] = useState<number | null>(null);
  // A long tag list draws only the rows near the screen; a refused row is reached by a jump.
  const [jump, setJump] = useState<{ gi: number; row: number; seq: number } | null>(null);
  const conn = connOf({ ...machine, settings: machine.settings ?? {} }, machine.id);
  const preview = useMutation({ mutationFn: (gs: Group[]) => commissionApi.preview(api, conn, gs) });
  useEffect(() => {
    if (!dirty) setGroups(machine.groups ?? []);
  }, [machine.groups, dirty]);

  const save = useMutation({
    mutationFn: ({ body, confirm }: { body: Group[]; confirm: boolean }) => machinesApi.replaceConfig(api, machine.id, configBody(body), confirm),
    onSuccess: (r) => {
      qc.setQueryData(['machine', machine.id], r.machine);
      void qc.invalidateQueries({ queryKey: ['machines'] });
      void qc.invalidateQueries({ queryKey: ['tag-tree'] });
      void qc.invalidateQueries({ queryKey: ['plant'] });
      setGroups(r.machine.groups ?? []);
      setTexts({});
      setDirty(false);
      setOutside(null);
      setResult([...(r.warnings ?? []), ...(r.notices ?? [])]);
    },
    onError: (err) => {
      if (err instanceof ApiError && err.code === 'TAGS_OUTSIDE_GROUP') setOutside(err.message);
    },
  });
  const [local, setLocal] = useState<Record<string, string>>({});
  const fe = { ...local, ...fieldErrors(save.error) };
  const general =
    save.error && !(save.error instanceof ApiError && save.error.code === 'TAGS_OUTSIDE_GROUP') && !Object.keys(fe).some((k) => k.startsWith('groups'))
      ? (save.error as ApiError).message
      : null;

  const change = (fn: (gs: Group[]) => Group[]) => {
    setDirty(true);
    setResult(null);
    setGroups((gs) => fn(gs.map((g) => ({ ...g, tags: [...g.tags] }))));
  };
  const setGroup = (gi: number, patch: Partial<Group>) => change((gs) => gs.map((g, i) => (i === gi ? { ...g, ...patch } : g)));
  const setTag = (gi: number, ti: number, patch: Partial<Tag>) =>
    change((gs) => gs.map((g, i) => (i === gi ? { ...g, tags: g.tags.map((t, j) => (j === ti ? { ...t, ...patch } : t)) } : g)));
  // Number fields keep their text while typed; the value is read on save.
  const numText = (key: string, v: number | null) => texts[key] ?? (v === null ? '' : String(v));
  // The groups with the typed numbers read, or none when one does not read.
  const collect = (): Group[] | null => {
    const errors: Record<string, string> = {};
    const out = groups.map((g, gi) => {
      const gg = { ...g };
      for (const k of ['startAddress', 'endAddress'] as const) {
        const key = `groups[${gi}].${k}`;
        if (key in texts) {
          const r = readNumber(texts[key], false);
          if (!r.ok || !Number.isInteger(r.value)) errors[key] = 'Enter a whole number';
          else gg[k] = r.value as number;
        }
      }
      gg.tags = g.tags.map((t, ti) => {
        const tt = { ...t };
        for (const k of Object.keys(NULLABLE) as NumKey[]) {
          const key = `groups[${gi}].tags[${ti}].${k}`;
          if (!(key in texts)) continue;
          const r = readNumber(texts[key], NULLABLE[k]);
          if (!r.ok) errors[key] = 'Enter a number';
          else (tt as Record<string, unknown>)[k] = r.value;
        }
        return tt;
      });
      return gg;
    });
    setLocal(errors);
    if (Object.keys(errors).length) return null;
    setGroups(out);
    setTexts({});
    return out;
  };
  const submit = (confirm: boolean) => {
    const out = collect();
    if (out) save.mutate({ body: out, confirm });
  };
  const readPreview = () => {
    const out = collect();
    if (out) preview.mutate(out);
  };
  const previewOf = (gi: number) => preview.data?.groups.find((r) => r.groupKey === `g${gi + 1}`);

  return (
    <section className="card" aria-label="Tags">
      <h3 className="card__title">Groups and tags</h3>
      {general ? <Notice kind="error">{general}</Notice> : null}
      {outside ? (
        <Notice kind="warning">
          {outside}{' '}
          <button type="button" className="btn btn--small btn--danger" onClick={() => submit(true)}>
            Save and delete those tags
          </button>
        </Notice>
      ) : null}
      {result ? (
        result.length ? (
          result.map((w) => (
            <Notice key={w} kind="warning" reveal>
              {w}
            </Notice>
          ))
        ) : (
          <Notice kind="info" reveal>
            Saved. The machine polls the new tags now.
          </Notice>
        )
      ) : null}
      <ErrorNotice error={preview.error} prefix="The preview could not be read." />
      {preview.data ? (
        <p className="muted small" role="status">
          Read {formatInstant(preview.data.readAt)} in {preview.data.latencyMs} ms{preview.data.ok ? '.' : '; some groups could not be read.'}
        </p>
      ) : null}
      {groups.map((g, gi) => {
        const ge = groupErrors(fe, gi);
        return (
          <fieldset key={g.id ?? `new-${gi}`} className="fieldset" aria-label={`Group ${g.name}`}>
            <legend>{g.name || `Group ${gi + 1}`}</legend>
            <div className="row">
              <Field label="Group name" value={g.name} onChange={(e) => setGroup(gi, { name: e.target.value })} error={ge.own.name} />
              {items ? null : (
                <>
                  <SelectField label="Register type" value={g.registerType} onChange={(e) => setGroup(gi, { registerType: e.target.value })} options={REGISTER_TYPES} error={ge.own.registerType} />
                  <Field
                    label="Start address"
                    inputMode="numeric"
                    value={numText(`groups[${gi}].startAddress`, g.startAddress)}
                    onChange={(e) => {
                      setDirty(true);
                      setTexts((x) => ({ ...x, [`groups[${gi}].startAddress`]: e.target.value }));
                    }}
                    error={ge.own.startAddress}
                  />
                  <Field
                    label="End address"
                    inputMode="numeric"
                    value={numText(`groups[${gi}].endAddress`, g.endAddress)}
                    onChange={(e) => {
                      setDirty(true);
                      setTexts((x) => ({ ...x, [`groups[${gi}].endAddress`]: e.target.value }));
                    }}
                    error={ge.own.endAddress}
                  />
                </>
              )}
            </div>
            {ge.own.tags ? <div className="field__error">{ge.own.tags}</div> : null}
            {g.tags.length >= WINDOW_FROM && Object.keys(ge.tags).length > 0 ? (
              <Notice kind="error">
                {Object.keys(ge.tags).length === 1 ? 'A tag of this group has a problem.' : `${Object.keys(ge.tags).length} tags of this group have problems.`}{' '}
                <button
                  type="button"
                  className="btn btn--small"
                  onClick={() => setJump({ gi, row: Math.min(...Object.keys(ge.tags).map(Number)), seq: (jump?.seq ?? 0) + 1 })}
                >
                  Show the first
                </button>
              </Notice>
            ) : null}
            {g.tags.length > 0 ? (
              <div className="table-wrap">
                <table className="grid tags-edit">
                  <thead>
                    <tr>
                      <th scope="col">Tag</th>
                      <th scope="col">{items ? 'Item' : 'Address'}</th>
                      <th scope="col">Type</th>
                      {items ? null : <th scope="col">Byte order</th>}
                      <th scope="col">Scale</th>
                      <th scope="col">Offset</th>
                      <th scope="col">Unit</th>
                      <th scope="col">Deadband</th>
                      <th scope="col">Writable</th>
                      <th scope="col">Min</th>
                      <th scope="col">Max</th>
                      <th scope="col">
                        <span className="sr-only">Actions</span>
                      </th>
                    </tr>
                  </thead>
                  <WindowedTbody
                    count={g.tags.length}
                    columns={items ? 11 : 12}
                    jump={jump?.gi === gi ? jump : null}
                    row={(ti) => {
                      const t = g.tags[ti];
                      const te = ge.tags[ti] ?? {};
                      const label = t.name || `tag ${ti + 1}`;
                      const num = (k: NumKey) => (
                        <Field
                          label={`${k} of ${label}`}
                          inputMode="decimal"
                          value={numText(`groups[${gi}].tags[${ti}].${k}`, t[k] as number | null)}
                          onChange={(e) => {
                            setDirty(true);
                            setTexts((x) => ({ ...x, [`groups[${gi}].tags[${ti}].${k}`]: e.target.value }));
                          }}
                          error={te[k]}
                        />
                      );
                      return (
                        <tr key={t.id ?? `n${ti}`}>
                          <td>
                            <Field label={`Name of ${label}`} value={t.name} onChange={(e) => setTag(gi, ti, { name: e.target.value })} error={te.name} />
                          </td>
                          <td>{items ? <Field label={`Item of ${label}`} value={t.item ?? ''} onChange={(e) => setTag(gi, ti, { item: e.target.value })} error={te.item} /> : num('address')}</td>
                          <td>
                            <SelectField label={`Type of ${label}`} value={typeValue(machine, t.dataType)} onChange={(e) => setTag(gi, ti, { dataType: e.target.value })} options={typeChoices(machine, t.dataType)} error={te.dataType} />
                          </td>
                          {/* A protocol that names its items decodes them itself; the order of bytes is a register matter. */}
                          {items ? null : (
                            <td>
                              <SelectField label={`Byte order of ${label}`} value={t.byteOrder} onChange={(e) => setTag(gi, ti, { byteOrder: e.target.value })} options={BYTE_ORDERS.map((d) => [d, d] as const)} error={te.byteOrder} />
                            </td>
                          )}
                          <td>{num('scale')}</td>
                          <td>{num('offset')}</td>
                          <td>
                            <Field label={`Unit of ${label}`} value={t.unit} onChange={(e) => setTag(gi, ti, { unit: e.target.value })} error={te.unit} />
                          </td>
                          <td>{num('deadband')}</td>
                          <td>
                            <CheckField label={`Writable ${label}`} checked={t.writable} onChange={(e) => setTag(gi, ti, { writable: e.target.checked })} error={te.writable} />
                          </td>
                          <td>{num('writeMin')}</td>
                          <td>{num('writeMax')}</td>
                          <td className="col-actions">
                            <button type="button" className="btn btn--small btn--ghost" onClick={() => change((gs) => gs.map((x, i) => (i === gi ? { ...x, tags: x.tags.filter((_, j) => j !== ti) } : x)))}>
                              Remove
                            </button>
                          </td>
                        </tr>
                      );
                    }}
                  />
                </table>
              </div>
            ) : (
              <p className="muted">No tags in this group.</p>
            )}
            {previewOf(gi) ? <PreviewPanel result={previewOf(gi)!} group={g} onByteOrder={(ti, o) => setTag(gi, ti, { byteOrder: o })} /> : null}
            {browsing === gi ? (
              <BrowsePanel conn={conn} existing={g.tags} onClose={() => setBrowsing(null)} onAdd={(t) => change((gs) => gs.map((x, i) => (i === gi ? { ...x, tags: [...x.tags, t] } : x)))} />
            ) : items && browse ? (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => setBrowsing(gi)}>
                Browse the device
              </button>
            ) : null}
            <GroupFiles machine={machine.name} group={g} addressBase={machine.addressBase ?? 0} items={items} onTags={(tags) => {
                // Typed numbers of the old rows must not land on the new ones.
                setTexts((x) => Object.fromEntries(Object.entries(x).filter(([k]) => !k.startsWith(`groups[${gi}].tags[`))));
                setGroup(gi, { tags });
              }} />
            <div className="form__actions">
              <button
                type="button"
                className="btn btn--small"
                onClick={() => change((gs) => gs.map((x, i) => (i === gi ? { ...x, tags: [...x.tags, newTag(`tag_${x.tags.length + 1}`, x.startAddress + x.tags.length)] } : x)))}
              >
                Add tag
              </button>
              <button type="button" className="btn btn--small btn--ghost" onClick={() => change((gs) => gs.filter((_, i) => i !== gi))}>
                Remove group
              </button>
            </div>
          </fieldset>
        );
      })}
      <div className="form__actions">
        <button type="button" className="btn" onClick={() => change((gs) => [...gs, newGroup(gs.length, items)])}>
          Add group
        </button>
        <button type="button" className="btn" disabled={preview.isPending || groups.length === 0} onClick={readPreview}>
          {preview.isPending ? 'Reading…' : 'Read preview'}
        </button>
        <button type="button" className="btn btn--primary" disabled={!dirty || save.isPending} onClick={() => submit(false)}>
          {save.isPending ? 'Saving…' : 'Save groups and tags'}
        </button>
      </div>
    </section>
  );
}
