// Tag tools of the designer: where a tag or machine is used, find and replace tags
// across pages (always checked by a dry run first), and the project file: export as a
// download, import after a preview with a choice per item.
import { useMutation, useQueryClient } from '@tanstack/react-query';
import { useRef, useState, type ChangeEvent, type FormEvent } from 'react';
import { Link } from 'react-router';
import { useShell } from '../../shell/context';
import { CheckField, ErrorNotice, Field, Notice, PageHead, SelectField } from '../../ui/controls';
import { IMPORT_BODY_LIMIT, libraryApi, toBase64, type ImportChoice, type ImportPreview, type ImportResult, type Rename, type ReplaceRequest, type ReplaceResult, type TagRef } from './api';
import { CHOICE_LABEL, choiceOptions, choicesFor, importSummary, replaceLine } from './exchange';
import { formatIso } from '../../format';

const PAGE_KINDS = new Set(['page', 'popup', 'header', 'sidebar']);
export const MAX_RENAMES = 100;
const SHOWN_COMPONENTS = 8;

// The components that hold references, each once, the first few named.
export function componentList(refs: TagRef[]): string {
  const ids = [...new Set(refs.map((r) => r.componentId || '(page parameters)'))];
  const more = ids.length - SHOWN_COMPONENTS;
  return ids.slice(0, SHOWN_COMPONENTS).join(', ') + (more > 0 ? ` and ${more} more` : '');
}

export function TagUsages() {
  const { api } = useShell();
  const [tag, setTag] = useState('');
  const q = useMutation({ mutationFn: (t: string) => libraryApi.tagUsages(api, t) });
  const submit = (e: FormEvent) => {
    e.preventDefault();
    q.mutate(tag.trim());
  };
  return (
    <section aria-label="Where a tag is used">
      <h3>Where a tag is used</h3>
      <form className="lib-add" onSubmit={submit}>
        <Field label="Tag path or machine name" value={tag} onChange={(e) => setTag(e.target.value)} hint="press_01.Speed, or press_01 for every tag of the machine" />
        <button type="submit" className="btn" disabled={q.isPending}>
          Find
        </button>
      </form>
      <ErrorNotice error={q.error} />
      {q.data && q.data.length === 0 ? <Notice kind="info">No page, popup or symbol refers to {q.variables}.</Notice> : null}
      {q.data && q.data.length > 0 ? (
        <table className="grid" aria-label="Usages">
          <thead>
            <tr>
              <th>Name</th>
              <th>Kind</th>
              <th>References</th>
              <th>Components</th>
              <th>Through a machine parameter</th>
              <th>In</th>
            </tr>
          </thead>
          <tbody>
            {q.data.map((u) => (
              <tr key={`${u.kind}:${u.id}`}>
                <td>{PAGE_KINDS.has(u.kind) ? <Link to={`/admin/pages/${u.id}`}>{u.name}</Link> : <Link to={`/admin/library/symbols/${u.id}`}>{u.name}</Link>}</td>
                <td>{u.kind}</td>
                <td className="num">{u.refs.length}</td>
                <td className="mono">{componentList([...u.refs, ...u.templates])}</td>
                <td className="num">{u.templates.length}</td>
                <td>{[u.inDraft ? 'draft' : '', u.inPublished ? 'published' : ''].filter(Boolean).join(', ')}</td>
              </tr>
            ))}
          </tbody>
        </table>
      ) : null}
    </section>
  );
}

interface RenameRow {
  from: string;
  to: string;
  machine: boolean;
}

export function replaceRequest(rows: RenameRow[], symbols: boolean, publish: boolean, dryRun: boolean): ReplaceRequest {
  const renames: Rename[] = rows
    .filter((r) => r.from.trim() && r.to.trim())
    .map((r) => (r.machine ? { from: r.from.trim(), to: r.to.trim(), machine: true } : { from: r.from.trim(), to: r.to.trim() }));
  return { renames, pageIds: [], symbols, publish, dryRun };
}

export function FindReplace() {
  const { api } = useShell();
  const qc = useQueryClient();
  const [rows, setRows] = useState<RenameRow[]>([{ from: '', to: '', machine: false }]);
  const [symbols, setSymbols] = useState(true);
  const [publish, setPublish] = useState(true);
  // The request that the shown dry run answered; replacing is offered only for it.
  const [checked, setChecked] = useState<{ key: string; results: ReplaceResult[] } | null>(null);
  const [applied, setApplied] = useState<ReplaceResult[] | null>(null);
  const key = JSON.stringify(replaceRequest(rows, symbols, publish, false));
  const run = useMutation({
    mutationFn: (dryRun: boolean) => libraryApi.replaceTags(api, replaceRequest(rows, symbols, publish, dryRun)),
    onSuccess: (results, dryRun) => {
      if (dryRun) {
        setChecked({ key, results });
        setApplied(null);
      } else {
        setApplied(results);
        setChecked(null);
        void qc.invalidateQueries({ queryKey: ['designer-pages'] });
        void qc.invalidateQueries({ queryKey: ['library-symbols'] });
      }
    },
  });
  const set = (i: number, patch: Partial<RenameRow>) => setRows((list) => list.map((r, j) => (j === i ? { ...r, ...patch } : r)));
  const current = checked && checked.key === key ? checked : null;
  const empty = replaceRequest(rows, symbols, publish, true).renames.length === 0;
  const changed = current ? current.results.filter((r) => !r.skipped) : [];
  return (
    <section aria-label="Find and replace tags">
      <h3>Find and replace tags</h3>
      <p>References are rewritten in the drafts; published pages are published again when that is set and they have no errors.</p>
      <table className="grid" aria-label="Renames">
        <tbody>
          {rows.map((r, i) => (
            <tr key={i}>
              <td>
                <Field label={`Find ${i + 1}`} value={r.from} onChange={(e) => set(i, { from: e.target.value })} />
              </td>
              <td>
                <Field label={`Replace with ${i + 1}`} value={r.to} onChange={(e) => set(i, { to: e.target.value })} />
              </td>
              <td>
                <CheckField label="Whole machine" checked={r.machine} onChange={(e) => set(i, { machine: e.target.checked })} />
              </td>
              <td>
                {rows.length > 1 ? (
                  <button type="button" className="btn btn--small" onClick={() => setRows((list) => list.filter((_, j) => j !== i))}>
                    Remove
                  </button>
                ) : null}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
      <button type="button" className="btn btn--small" disabled={rows.length >= MAX_RENAMES} onClick={() => setRows((list) => [...list, { from: '', to: '', machine: false }])}>
        Add a rename
      </button>
      <CheckField label="Also in symbols" checked={symbols} onChange={(e) => setSymbols(e.target.checked)} />
      <CheckField label="Publish changed pages again" checked={publish} onChange={(e) => setPublish(e.target.checked)} />
      <div className="form__actions">
        <button type="button" className="btn" disabled={run.isPending || empty} onClick={() => run.mutate(true)}>
          Check what would change
        </button>
        <button type="button" className="btn btn--primary" disabled={run.isPending || !current || changed.length === 0} onClick={() => run.mutate(false)}>
          Replace
        </button>
      </div>
      <ErrorNotice error={run.error} />
      {current ? (
        current.results.length === 0 ? (
          <Notice kind="info">Nothing refers to these tags; nothing would change.</Notice>
        ) : (
          <ul className="refs" aria-label="Dry run">
            {current.results.map((r) => (
              <li key={`${r.kind}:${r.id}`}>{replaceLine(r, true)}</li>
            ))}
          </ul>
        )
      ) : checked ? (
        <Notice kind="info">The renames changed since the check. Check again before replacing.</Notice>
      ) : null}
      {applied ? (
        <>
          <Notice kind="info">
            {applied.filter((r) => !r.skipped).length} item(s) changed.
          </Notice>
          <ul className="refs" aria-label="Replaced">
            {applied.map((r) => (
              <li key={`${r.kind}:${r.id}`}>{replaceLine(r, false)}</li>
            ))}
          </ul>
        </>
      ) : null}
    </section>
  );
}

function saveBlob(blob: Blob, filename: string) {
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = filename;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 1000);
}

// The file's Base64 text must fit the import body with its few other keys.
const MAX_IMPORT_FILE = Math.floor(((IMPORT_BODY_LIMIT - 4096) / 4) * 3);

export function ProjectExchange() {
  const { api } = useShell();
  const qc = useQueryClient();
  const [machines, setMachines] = useState(false);
  const [file, setFile] = useState<{ name: string; data: string } | null>(null);
  const [refusal, setRefusal] = useState<string | null>(null);
  const [preview, setPreview] = useState<ImportPreview | null>(null);
  const [picked, setPicked] = useState<Record<string, ImportChoice>>({});
  const [result, setResult] = useState<ImportResult | null>(null);
  const input = useRef<HTMLInputElement>(null);
  const exp = useMutation({
    mutationFn: () => libraryApi.exportProject(api, machines),
    onSuccess: ({ blob, filename }) => saveBlob(blob, filename),
  });
  const look = useMutation({
    mutationFn: (data: string) => libraryApi.importPreview(api, data),
    onSuccess: (p) => {
      setPreview(p);
      setPicked({});
    },
  });
  const apply = useMutation({
    mutationFn: () => libraryApi.importApply(api, file!.data, choicesFor(preview!.items, picked)),
    onSuccess: (r) => {
      setResult(r);
      setPreview(null);
      setFile(null);
      void qc.invalidateQueries();
    },
  });
  const pick = async (e: ChangeEvent<HTMLInputElement>) => {
    const f = e.target.files?.[0];
    e.target.value = '';
    setPreview(null);
    setResult(null);
    setRefusal(null);
    look.reset();
    apply.reset();
    if (!f) return;
    if (f.size > MAX_IMPORT_FILE) {
      setRefusal('This file is larger than the server accepts for an import.');
      return;
    }
    const data = toBase64(new Uint8Array(await f.arrayBuffer()));
    setFile({ name: f.name, data });
    look.mutate(data);
  };
  return (
    <section aria-label="Project file">
      <h3>Project file</h3>
      <p>Pages, symbols, the menu, images and data tables in one file, to load into another server.</p>
      <div className="lib-add">
        <CheckField label="Include machines and lines" checked={machines} onChange={(e) => setMachines(e.target.checked)} />
        <button type="button" className="btn" disabled={exp.isPending} onClick={() => exp.mutate()}>
          {exp.isPending ? 'Exporting…' : 'Export project'}
        </button>
        <input ref={input} type="file" accept=".zip,application/zip" hidden aria-label="Project file to import" onChange={(e) => void pick(e)} />
        <button type="button" className="btn" disabled={look.isPending || apply.isPending} onClick={() => input.current?.click()}>
          Import project…
        </button>
      </div>
      <ErrorNotice error={exp.error} prefix="Not exported:" />
      {refusal ? <Notice kind="error">{refusal}</Notice> : null}
      <ErrorNotice error={look.error} prefix="The file cannot be imported:" />
      {look.isPending ? <Notice kind="info">Reading the file…</Notice> : null}
      {preview && file ? (
        <div aria-label="Import preview" role="region">
          <p>
            {file.name}: exported {formatIso(preview.exportedAt)}
            {preview.site ? ` at ${preview.site}` : ''}
            {preview.appVersion ? ` by version ${preview.appVersion}` : ''}.
          </p>
          {preview.items.length === 0 ? <Notice kind="info">The file holds nothing to import.</Notice> : null}
          <table className="grid" aria-label="Import items">
            <thead>
              <tr>
                <th>Item</th>
                <th>Kind</th>
                <th>Here</th>
                <th>Do</th>
              </tr>
            </thead>
            <tbody>
              {preview.items.map((it) => {
                const opts = choiceOptions(it);
                const value = choicesFor([it], picked)[it.key];
                return (
                  <tr key={it.key}>
                    <td>
                      {it.name}
                      {it.detail ? <div className="field__hint">{it.detail}</div> : null}
                    </td>
                    <td>{it.kind}</td>
                    <td>{it.status === 'new' ? 'New' : it.status === 'same' ? 'Already here' : 'Differs'}</td>
                    <td>
                      {opts.length > 1 ? (
                        <SelectField
                          label={`Do with ${it.name}`}
                          value={value}
                          onChange={(e) => setPicked((p) => ({ ...p, [it.key]: e.target.value as ImportChoice }))}
                          options={opts.map((c): [string, string] => [c, CHOICE_LABEL[c]])}
                        />
                      ) : (
                        CHOICE_LABEL[value]
                      )}
                    </td>
                  </tr>
                );
              })}
            </tbody>
          </table>
          <ErrorNotice error={apply.error} prefix="Not imported:" />
          <div className="form__actions">
            <button type="button" className="btn" onClick={() => setPreview(null)}>
              Cancel
            </button>
            <button type="button" className="btn btn--primary" disabled={apply.isPending} onClick={() => apply.mutate()}>
              {apply.isPending ? 'Importing…' : 'Import'}
            </button>
          </div>
        </div>
      ) : null}
      {result ? (
        <>
          <Notice kind="info">{importSummary(result)}</Notice>
          {result.warnings.length > 0 ? (
            <ul className="refs" aria-label="Import warnings">
              {result.warnings.map((w, i) => (
                <li key={i}>{w}</li>
              ))}
            </ul>
          ) : null}
        </>
      ) : null}
    </section>
  );
}

export function TagTools() {
  return (
    <div>
      <PageHead title="Tags and project" meta="Keep screens in step with renamed tags and machines; move a project between servers." />
      <TagUsages />
      <FindReplace />
      <ProjectExchange />
    </div>
  );
}
