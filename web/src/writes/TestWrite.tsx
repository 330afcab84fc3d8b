// An administrator's test write from the live values: any coil, holding register or
// item tag, writable or not, straight to the machine. The dialog is the confirmation
// the server asks for; the answer shows what the machine reads back.
import { useEffect, useState, type FormEvent } from 'react';
import { ApiError, type ApiClient } from '../api/client';
import { machinesApi, type Machine, type Protocol } from '../api/machines';
import { isTextType } from '../machines/config';
import { typeShown } from '../machines/types';
import { Dialog } from '../ui/dialog';
import { Field, Notice } from '../ui/controls';
import type { WriteResult } from './client';
import { outcomeOf, type WriteOutcome } from './useScreenWrite';

export interface TestWriteTag {
  id: number;
  name: string;
  machine: string;
  unit: string;
  // The machine's id, to word the hint for the tag's type and the machine's protocol.
  machineId?: number;
}

// What the hint words: the tag's type and limits, and whether its machine names items.
export interface WriteTarget {
  dataType: string;
  shownType: string;
  stringLength: number | null;
  writeMin: number | null;
  writeMax: number | null;
  items: boolean;
}

const INTEGER = /^(U?[DLS]?INT(8|16|32|64)?|BCD(16|32))$/;

// The hint under the value for a tag: what its type takes, within the tag's own limits.
export function valueHint(t: WriteTarget | null): string {
  if (!t) return 'A number, text, or on / off, as the tag reads';
  if (t.dataType === 'BOOL') return 'on or off (also true / false or 1 / 0)';
  if (isTextType(t.dataType)) return t.stringLength ? `Text, up to ${t.stringLength} characters` : 'Text';
  const whole = INTEGER.test(t.dataType);
  const what = `${whole ? 'A whole number' : 'A number'} (${t.shownType})`;
  if (t.writeMin !== null && t.writeMax !== null) return `${what} from ${t.writeMin} to ${t.writeMax}`;
  if (t.writeMin !== null) return `${what}, at least ${t.writeMin}`;
  if (t.writeMax !== null) return `${what}, at most ${t.writeMax}`;
  return what;
}

// The sentence above the value: register protocols write only coils and holding registers.
export function targetSentence(t: WriteTarget | null): string {
  const always = 'The value goes straight to the machine, whatever screens allow.';
  if (!t || t.items) return always;
  return `${always} Only coils and holding registers can be written.`;
}

// The tag as its machine holds it, and whether the machine's protocol names items.
export function writeTarget(m: Machine, protocols: readonly Protocol[], tagId: number): WriteTarget | null {
  for (const g of m.groups ?? []) {
    const t = g.tags.find((x) => x.id === tagId);
    if (!t) continue;
    const items = g.registerType === 'items' || (protocols.find((p) => p.id === m.protocol)?.items ?? false);
    return { dataType: t.dataType, shownType: typeShown(m, t.dataType), stringLength: t.stringLength, writeMin: t.writeMin, writeMax: t.writeMax, items };
  }
  return null;
}

function useWriteTarget(api: ApiClient, tag: TestWriteTag): WriteTarget | null {
  const [target, setTarget] = useState<WriteTarget | null>(null);
  useEffect(() => {
    if (tag.machineId === undefined) return;
    let live = true;
    Promise.all([machinesApi.get(api, tag.machineId), machinesApi.protocols(api)])
      .then(([m, ps]) => {
        if (live) setTarget(writeTarget(m, ps, tag.id));
      })
      // Without the machine the dialog keeps its general hint.
      .catch(() => {});
    return () => {
      live = false;
    };
  }, [api, tag.machineId, tag.id]);
  return target;
}

// The typed text as the JSON value sent: numbers and on/off words as such, other text as
// text (the server checks it against the tag's type and limits).
export function parseWriteValue(text: string, dataType?: string): number | boolean | string {
  // A text tag takes what was typed, digits too.
  if (dataType !== undefined && isTextType(dataType)) return text;
  const t = text.trim();
  if (/^(true|on)$/i.test(t)) return true;
  if (/^(false|off)$/i.test(t)) return false;
  if (t !== '' && Number.isFinite(Number(t))) return Number(t);
  return text;
}

export const testWriteApi = {
  write: (api: ApiClient, tagId: number, value: unknown) =>
    api.post<WriteResult>('/admin/test-write', { tagId, value, confirm: true }, { activity: true }),
};

export function TestWriteDialog({ api, tag, onClose }: { api: ApiClient; tag: TestWriteTag; onClose: () => void }) {
  const [text, setText] = useState('');
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<WriteOutcome | null>(null);
  const target = useWriteTarget(api, tag);
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setOutcome(null);
    try {
      setOutcome(outcomeOf(await testWriteApi.write(api, tag.id, parseWriteValue(text, target?.dataType)), tag.unit));
    } catch (err) {
      setOutcome({ kind: 'error', text: err instanceof ApiError ? err.message : String(err), code: (err as ApiError).code });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={`Test write: ${tag.machine} · ${tag.name}`} onClose={onClose}>
      <form onSubmit={(e) => void submit(e)} noValidate>
        <p className="muted small">{targetSentence(target)}</p>
        {outcome ? <Notice kind={outcome.kind === 'ok' ? 'info' : outcome.kind}>{outcome.text}</Notice> : null}
        <Field label={tag.unit ? `Value (${tag.unit})` : 'Value'} value={text} onChange={(e) => setText(e.target.value)} hint={valueHint(target)} autoFocus />
        <div className="form__actions">
          <button type="button" className="btn" onClick={onClose}>
            Close
          </button>
          <button type="submit" className="btn btn--primary" disabled={busy || text.trim() === ''}>
            {busy ? 'Writing…' : 'Write to the machine'}
          </button>
        </div>
      </form>
    </Dialog>
  );
}
