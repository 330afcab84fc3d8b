// An administrator's test write from the live values: any coil, holding register or
// item tag, writable or not, straight to the machine. The dialog is the confirmation
// the server asks for; the answer shows what the machine reads back.
import { useState, type FormEvent } from 'react';
import { ApiError, type ApiClient } from '../api/client';
import { Dialog } from '../ui/dialog';
import { Field, Notice } from '../ui/controls';
import type { WriteResult } from './client';
import { outcomeOf, type WriteOutcome } from './useScreenWrite';

export interface TestWriteTag {
  id: number;
  name: string;
  machine: string;
  unit: string;
}

// The typed text as the JSON value sent: numbers and on/off words as such, other text as
// text (the server checks it against the tag's type and limits).
export function parseWriteValue(text: string): number | boolean | string {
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
  const submit = async (e: FormEvent) => {
    e.preventDefault();
    setBusy(true);
    setOutcome(null);
    try {
      setOutcome(outcomeOf(await testWriteApi.write(api, tag.id, parseWriteValue(text)), tag.unit));
    } catch (err) {
      setOutcome({ kind: 'error', text: err instanceof ApiError ? err.message : String(err), code: (err as ApiError).code });
    } finally {
      setBusy(false);
    }
  };
  return (
    <Dialog title={`Test write: ${tag.machine} · ${tag.name}`} onClose={onClose}>
      <form onSubmit={(e) => void submit(e)} noValidate>
        <p className="muted small">The value goes straight to the machine, whatever screens allow. Only coils, holding registers and item tags can be written.</p>
        {outcome ? <Notice kind={outcome.kind === 'ok' ? 'info' : outcome.kind}>{outcome.text}</Notice> : null}
        <Field label={tag.unit ? `Value (${tag.unit})` : 'Value'} value={text} onChange={(e) => setText(e.target.value)} hint="A number, or on / off" autoFocus />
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
