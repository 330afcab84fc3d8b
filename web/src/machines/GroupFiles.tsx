// The tag list actions of one group in the tags editor: the CSV download of the group as
// edited, the CSV upload (the server's problems listed by row, nothing taken over), and
// for item groups the tag lists of PLC engineering tools.
import { useRef, useState } from 'react';
import { ApiError } from '../api/client';
import type { Group, Tag } from '../api/machines';
import { csvName, csvProblems, importedTags, MAX_TAG_FILE, mergeCSV, saveBlob, tagFilesApi, toBase64, type CSVProblem } from './files';
import { Notice } from '../ui/controls';
import { useShell } from '../shell/context';

interface Props {
  machine: string;
  group: Group;
  addressBase: number;
  items: boolean;
  // The group's new tag list; `fromFile` when a tag list CSV set the fields of the rows it kept.
  onTags: (tags: Tag[], fromFile: boolean) => void;
}

export function GroupFiles({ machine, group, addressBase, items, onTags }: Props) {
  const { api } = useShell();
  const csvInput = useRef<HTMLInputElement>(null);
  const toolInput = useRef<HTMLInputElement>(null);
  const [busy, setBusy] = useState(false);
  const [note, setNote] = useState<{ kind: 'info' | 'warning' | 'error'; text: string; problems?: CSVProblem[] } | null>(null);
  const label = group.name || 'group';

  const run = async (fn: () => Promise<void>) => {
    setBusy(true);
    setNote(null);
    try {
      await fn();
    } catch (err) {
      setNote({ kind: 'error', text: err instanceof ApiError ? err.message : String(err), problems: csvProblems(err) });
    } finally {
      setBusy(false);
    }
  };

  const download = () =>
    run(async () => {
      const f = await tagFilesApi.exportCSV(api, csvName(machine, group, addressBase), group.tags, addressBase);
      saveBlob(f.blob, f.filename);
    });

  const uploadCSV = (file: File) =>
    run(async () => {
      const read = await tagFilesApi.importCSV(api, group, addressBase, await file.text());
      onTags(mergeCSV(group.tags, read), true);
      setNote({ kind: 'info', text: `${read.length} ${read.length === 1 ? 'tag' : 'tags'} read from ${file.name}. Save the groups and tags to keep them.` });
    });

  const importTool = (file: File) =>
    run(async () => {
      if (file.size > MAX_TAG_FILE) throw new Error('The file could not be read, or it is larger than 16 MB.');
      const res = await tagFilesApi.importFile(api, file.name, toBase64(new Uint8Array(await file.arrayBuffer())));
      const { tags, duplicates } = importedTags(res, group.tags);
      onTags([...group.tags, ...tags], false);
      const left = [...(res.skipped ?? []), ...(duplicates ? [`${duplicates} already in the group`] : [])];
      setNote({
        kind: left.length ? 'warning' : 'info',
        text: `${res.format}: ${tags.length} ${tags.length === 1 ? 'tag' : 'tags'} added.${left.length ? ` Left out: ${left.join('; ')}.` : ''} Save the groups and tags to keep them.`,
      });
    });

  return (
    <div className="group-files">
      {note ? (
        <Notice kind={note.kind}>
          {note.text}
          {note.problems?.length ? (
            <ul className="problems" aria-label="Problems by row">
              {note.problems.map((p, i) => (
                <li key={i}>
                  Row {p.row}
                  {p.field ? ` (${p.field})` : ''}: {p.message}
                </li>
              ))}
            </ul>
          ) : null}
        </Notice>
      ) : null}
      <div className="row">
        <button type="button" className="btn btn--small btn--ghost" disabled={busy} onClick={() => void download()}>
          Download CSV
        </button>
        <button type="button" className="btn btn--small btn--ghost" disabled={busy} onClick={() => csvInput.current?.click()}>
          Upload CSV…
        </button>
        {items ? (
          <button type="button" className="btn btn--small btn--ghost" disabled={busy} onClick={() => toolInput.current?.click()}>
            Import from engineering tool…
          </button>
        ) : null}
      </div>
      <input
        ref={csvInput}
        type="file"
        accept=".csv,text/csv"
        hidden
        aria-label={`Tag list CSV for ${label}`}
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = '';
          if (f) void uploadCSV(f);
        }}
      />
      <input
        ref={toolInput}
        type="file"
        accept=".csv,.txt,.xlsx,.l5x,.xml"
        hidden
        aria-label={`Engineering tool export for ${label}`}
        onChange={(e) => {
          const f = e.target.files?.[0];
          e.target.value = '';
          if (f) void importTool(f);
        }}
      />
    </div>
  );
}
