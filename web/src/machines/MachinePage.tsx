// One machine: its state, its own fields (edited in the machine dialog) and the tags
// editor, whose groups and tags are saved as the machine's whole configuration in one
// request. Refusals are shown at the field the server names.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useEffect, useRef, useState } from 'react';
import { Link, useParams } from 'react-router';
import { ApiError, fieldErrors } from '../api/client';
import { machinesApi, type Group, type Machine, type Tag } from '../api/machines';
import { machineErrorText, machineStateLabel } from '../format';
import { BYTE_ORDERS, configBody, isTextType, missingLimits, newGroup, newTag, readNumber, REGISTER_TYPES, saveProblems, withType, type SaveProblems } from './config';
import { dropRow, findRow, patchRow, rowKey } from '../ui/rowkey';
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

type NumKey = 'address' | 'stringLength' | 'scale' | 'offset' | 'deadband' | 'writeMin' | 'writeMax';
const NULLABLE: Record<NumKey, boolean> = { address: false, stringLength: true, scale: false, offset: false, deadband: false, writeMin: true, writeMax: true };
const NUM_LABELS: Record<NumKey, string> = { address: 'Address', stringLength: 'Length', scale: 'Scale', offset: 'Offset', deadband: 'Deadband', writeMin: 'Min', writeMax: 'Max' };
// The fields a tag list CSV sets on the rows it keeps: what was typed there gives way.
const CSV_NUMBERS: readonly NumKey[] = ['address', 'stringLength', 'scale', 'offset'];

// Everything typed into a row (numbers not read yet, refusals) is kept under the row's
// own identity, "<row>.<field>", so it follows its row through removals, inserts and
// imports.
function TagsEditor({ machine, items, browse }: { machine: Machine; items: boolean; browse: boolean }) {
  const { api } = useShell();
  const qc = useQueryClient();
  const [groups, setGroups] = useState<Group[]>(machine.groups ?? []);
  const [texts, setTexts] = useState<Record<string, string>>({});
  const [dirty, setDirty] = useState(false);
  const [outside, setOutside] = useState<string | null>(null);
  const [result, setResult] = useState<string[] | null>(null);
  const [browsing, setBrowsing] = useState<string | null>(null);
  // A long tag list draws only the rows near the screen; a refused row is reached by a jump.
  const [jump, setJump] = useState<{ group: string; row: number; seq: number } | null>(null);
  // After a row is removed, the focus goes to the next row's name (or the one before, or
  // the group's Add tag), never to the next row's Remove, which a second key press would press.
  const root = useRef<HTMLElement>(null);
  const [focusAfter, setFocusAfter] = useState<{ group: string; row: string | null } | null>(null);
  useEffect(() => {
    if (!focusAfter || !root.current) return;
    const g = [...root.current.querySelectorAll<HTMLElement>('[data-group]')].find((e) => e.dataset.group === focusAfter.group);
    const row = focusAfter.row ? [...(g?.querySelectorAll<HTMLElement>('tr[data-row]') ?? [])].find((e) => e.dataset.row === focusAfter.row) : undefined;
    const el = row ? row.querySelector<HTMLElement>('input') : g?.querySelector<HTMLElement>('[data-add-tag]');
    el?.focus();
    setFocusAfter(null);
  }, [focusAfter]);
  const removeTag = (gk: string, tags: readonly Tag[], ti: number) => {
    const next = tags[ti + 1] ?? tags[ti - 1];
    setTags(gk, (ts) => dropRow(ts, rowKey(tags[ti])));
    setFocusAfter({ group: gk, row: next ? rowKey(next) : null });
  };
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
  // Numbers that do not read, found before anything is sent.
  const [local, setLocal] = useState<SaveProblems>({ byRow: {}, sentences: [] });
  const refused = save.error && !(save.error instanceof ApiError && save.error.code === 'TAGS_OUTSIDE_GROUP') ? save.error : null;
  const server = refused ? saveProblems(fieldErrors(refused), save.variables?.body ?? []) : { byRow: {}, sentences: [] };
  const fe = { ...server.byRow, ...local.byRow };
  // Every refusal in words on the page too, also where its field is out of sight.
  const problems = [...local.sentences, ...server.sentences];
  if (refused && problems.length === 0) problems.push((refused as Error).message);

  const change = (fn: (gs: Group[]) => Group[]) => {
    setDirty(true);
    setResult(null);
    setGroups((gs) => fn(gs.map((g) => ({ ...g, tags: [...g.tags] }))));
  };
  const setGroup = (gk: string, patch: Partial<Group>) => change((gs) => patchRow(gs, gk, patch));
  const setTags = (gk: string, fn: (tags: Tag[]) => Tag[]) => change((gs) => patchRow(gs, gk, (g) => ({ ...g, tags: fn(g.tags) })));
  const setTag = (gk: string, tk: string, patch: Partial<Tag> | ((t: Tag) => Tag)) => setTags(gk, (tags) => patchRow(tags, tk, patch));
  const type = (key: string, value: string) => {
    setDirty(true);
    setTexts((x) => ({ ...x, [key]: value }));
  };
  // Number fields keep their text while typed; the value is read on save.
  const numText = (key: string, v: number | null) => texts[key] ?? (v === null ? '' : String(v));
  // The groups with the typed numbers read, or none when one does not read.
  const collect = (): Group[] | null => {
    const errors: Record<string, string> = {};
    const sentences: string[] = [];
    const refuse = (key: string, who: string, field: string, message: string) => {
      errors[key] = message;
      sentences.push(`${who}, ${field}: ${message}`);
    };
    const out = groups.map((g, gi) => {
      const gg = { ...g };
      const gk = rowKey(g);
      for (const [k, label] of [['startAddress', 'Start address'], ['endAddress', 'End address']] as const) {
        const key = `${gk}.${k}`;
        if (key in texts) {
          const r = readNumber(texts[key], false);
          if (!r.ok || !Number.isInteger(r.value)) refuse(key, g.name || `Group ${gi + 1}`, label, 'Enter a whole number');
          else gg[k] = r.value as number;
        }
      }
      gg.tags = g.tags.map((t, ti) => {
        const tt = { ...t };
        for (const k of Object.keys(NULLABLE) as NumKey[]) {
          const key = `${rowKey(t)}.${k}`;
          if (!(key in texts)) continue;
          const r = readNumber(texts[key], NULLABLE[k]);
          if (!r.ok) refuse(key, t.name || `Tag ${ti + 1}`, NUM_LABELS[k], k === 'address' || k === 'stringLength' ? 'Enter a whole number' : 'Enter a number');
          else (tt as Record<string, unknown>)[k] = r.value;
        }
        return tt;
      });
      return gg;
    });
    for (const m of missingLimits(out)) {
      const key = `${rowKey(m.tag)}.${m.field}`;
      if (!(key in errors)) refuse(key, m.tag.name || `Tag ${m.index + 1}`, NUM_LABELS[m.field], m.message);
    }
    setLocal({ byRow: errors, sentences });
    if (sentences.length) return null;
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
  // A group's preview, found by the group's identity in the request that was read, with
  // the tags as they were sent, so each answer finds its row again.
  const previewOf = (g: Group) => {
    const sent = preview.variables;
    const at = sent ? findRow(sent, rowKey(g)) : null;
    const res = at ? preview.data?.groups.find((r) => r.groupKey === `g${at.index + 1}`) : undefined;
    return at && res ? { result: res, sent: at.row.tags } : null;
  };

  return (
    <section className="card" aria-label="Tags" ref={root}>
      <h3 className="card__title">Groups and tags</h3>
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
        const gk = rowKey(g);
        const own = (f: string) => fe[`${gk}.${f}`];
        const tagErr = (t: Tag) => {
          const p = `${rowKey(t)}.`;
          return Object.fromEntries(Object.entries(fe).flatMap(([k, v]) => (k.startsWith(p) ? [[k.slice(p.length), v]] : [])));
        };
        const refusedRows = g.tags.flatMap((t, ti) => (Object.keys(fe).some((k) => k.startsWith(`${rowKey(t)}.`)) ? [ti] : []));
        // Text tags need their length; the column is there while the group holds one.
        const texty = g.tags.some((t) => isTextType(t.dataType) || fe[`${rowKey(t)}.stringLength`]);
        const columns = (items ? 11 : 12) + (texty ? 1 : 0);
        const read = previewOf(g);
        return (
          <fieldset key={gk} className="fieldset" aria-label={`Group ${g.name}`} data-group={gk}>
            <legend>{g.name || `Group ${gi + 1}`}</legend>
            <div className="row">
              <Field label="Group name" value={g.name} onChange={(e) => setGroup(gk, { name: e.target.value })} error={own('name')} />
              {items ? null : (
                <>
                  <SelectField label="Register type" value={g.registerType} onChange={(e) => setGroup(gk, { registerType: e.target.value })} options={REGISTER_TYPES} error={own('registerType')} />
                  <Field label="Start address" inputMode="numeric" value={numText(`${gk}.startAddress`, g.startAddress)} onChange={(e) => type(`${gk}.startAddress`, e.target.value)} error={own('startAddress')} />
                  <Field label="End address" inputMode="numeric" value={numText(`${gk}.endAddress`, g.endAddress)} onChange={(e) => type(`${gk}.endAddress`, e.target.value)} error={own('endAddress')} />
                </>
              )}
            </div>
            {own('tags') ? <div className="field__error">{own('tags')}</div> : null}
            {g.tags.length >= WINDOW_FROM && refusedRows.length > 0 ? (
              <Notice kind="error">
                {refusedRows.length === 1 ? 'A tag of this group has a problem.' : `${refusedRows.length} tags of this group have problems.`}{' '}
                <button type="button" className="btn btn--small" onClick={() => setJump({ group: gk, row: refusedRows[0], seq: (jump?.seq ?? 0) + 1 })}>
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
                      {texty ? <th scope="col" title="The most characters the text holds">Length</th> : null}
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
                    columns={columns}
                    jump={jump?.group === gk ? jump : null}
                    row={(ti) => {
                      const t = g.tags[ti];
                      const tk = rowKey(t);
                      const te = tagErr(t);
                      const label = t.name || `tag ${ti + 1}`;
                      const num = (k: NumKey) => (
                        <Field
                          label={`${k} of ${label}`}
                          inputMode="decimal"
                          value={numText(`${tk}.${k}`, t[k] as number | null)}
                          onChange={(e) => type(`${tk}.${k}`, e.target.value)}
                          error={te[k]}
                        />
                      );
                      return (
                        <tr key={tk} data-row={tk}>
                          <td>
                            <Field label={`Name of ${label}`} value={t.name} onChange={(e) => setTag(gk, tk, { name: e.target.value })} error={te.name} />
                          </td>
                          <td>{items ? <Field label={`Item of ${label}`} value={t.item ?? ''} onChange={(e) => setTag(gk, tk, { item: e.target.value })} error={te.item} /> : num('address')}</td>
                          <td>
                            <SelectField
                              label={`Type of ${label}`}
                              value={typeValue(machine, t.dataType)}
                              onChange={(e) => {
                                const v = e.target.value;
                                // A length typed and not read yet stays the text's own.
                                if (!isTextType(v)) setTexts((x) => Object.fromEntries(Object.entries(x).filter(([k]) => k !== `${tk}.stringLength`)));
                                setTag(gk, tk, (x) => withType(x, v));
                              }}
                              options={typeChoices(machine, t.dataType)}
                              error={te.dataType}
                            />
                          </td>
                          {texty ? <td>{isTextType(t.dataType) || te.stringLength ? num('stringLength') : null}</td> : null}
                          {/* A protocol that names its items decodes them itself; the order of bytes is a register matter. */}
                          {items ? null : (
                            <td>
                              <SelectField label={`Byte order of ${label}`} value={t.byteOrder} onChange={(e) => setTag(gk, tk, { byteOrder: e.target.value })} options={BYTE_ORDERS.map((d) => [d, d] as const)} error={te.byteOrder} />
                            </td>
                          )}
                          <td>{num('scale')}</td>
                          <td>{num('offset')}</td>
                          <td>
                            <Field label={`Unit of ${label}`} value={t.unit} onChange={(e) => setTag(gk, tk, { unit: e.target.value })} error={te.unit} />
                          </td>
                          <td>{num('deadband')}</td>
                          <td>
                            <CheckField label={`Writable ${label}`} checked={t.writable} onChange={(e) => setTag(gk, tk, { writable: e.target.checked })} error={te.writable} />
                          </td>
                          <td>{num('writeMin')}</td>
                          <td>{num('writeMax')}</td>
                          <td className="col-actions">
                            <button type="button" className="btn btn--small btn--ghost" aria-label={`Remove ${label}`} onClick={() => removeTag(gk, g.tags, ti)}>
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
            {read ? <PreviewPanel result={read.result} group={g} sent={read.sent} onByteOrder={(tk, o) => setTag(gk, tk, { byteOrder: o })} /> : null}
            {browsing === gk ? (
              <BrowsePanel conn={conn} existing={g.tags} onClose={() => setBrowsing(null)} onAdd={(t) => setTags(gk, (tags) => [...tags, t])} />
            ) : items && browse ? (
              <button type="button" className="btn btn--small btn--ghost" onClick={() => setBrowsing(gk)}>
                Browse the device
              </button>
            ) : null}
            <GroupFiles
              machine={machine.name}
              group={g}
              addressBase={machine.addressBase ?? 0}
              items={items}
              onTags={(tags, replaced) => {
                // What was typed stays with the rows the import keeps, except where the
                // file set the field itself.
                const gone = new Set(g.tags.map(rowKey).filter((k) => !tags.some((t) => rowKey(t) === k)));
                setTexts((x) => Object.fromEntries(Object.entries(x).filter(([k]) => {
                  const [row, field] = [k.slice(0, k.indexOf('.')), k.slice(k.indexOf('.') + 1)];
                  return !gone.has(row) && !(replaced && CSV_NUMBERS.includes(field as NumKey) && tags.some((t) => rowKey(t) === row));
                })));
                setGroup(gk, { tags });
              }}
            />
            <div className="form__actions">
              <button type="button" className="btn btn--small" data-add-tag onClick={() => setTags(gk, (tags) => [...tags, newTag(`tag_${tags.length + 1}`, g.startAddress + tags.length)])}>
                Add tag
              </button>
              <button type="button" className="btn btn--small btn--ghost" onClick={() => change((gs) => dropRow(gs, gk))}>
                Remove group
              </button>
            </div>
          </fieldset>
        );
      })}
      {/* Beside the button that was pressed, every refusal in words. */}
      {problems.length ? (
        <div key={save.submittedAt}>
          <Notice kind="error" reveal>
            {problems.length === 1 ? `Nothing was saved. ${problems[0]}` : `Nothing was saved: ${problems.length} problems.`}
            {problems.length > 1 ? (
              <ul className="problems" aria-label="Problems">
                {problems.map((p, i) => (
                  <li key={i}>{p}</li>
                ))}
              </ul>
            ) : null}
          </Notice>
        </div>
      ) : null}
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
