// A screen write from any control: the offer first (it tells the confirmation the tag
// and control demand, and the value that would be written), the dialog when one is
// asked, then the write, confirmed by what the machine reads back.
import { useCallback, useState, type ReactNode } from 'react';
import { confirmField, type WritePrepared, type WriteRequest, type WriteResult } from './client';
import { ConfirmWrite, shown, type ConfirmAnswer } from './ConfirmWrite';
import { useWrites } from './context';

export interface WriteOutcome {
  kind: 'ok' | 'warning' | 'error';
  text: string;
  code?: string;
}

// What the operator reads after a write.
export function outcomeOf(r: WriteResult, unit?: string): WriteOutcome {
  if (r.ok && !r.code) return { kind: 'ok', text: `Written. The machine reads ${shown(r.readBack, unit)}.` };
  if (r.ok) return { kind: 'warning', text: r.message ?? 'The machine did not confirm the new value.', code: r.code };
  return { kind: 'error', text: r.message ?? 'The write was refused.', code: r.code };
}

export function needsDialog(p: WritePrepared): boolean {
  return !!p.confirm && p.confirm !== 'none';
}

export function useScreenWrite(): {
  write: (req: WriteRequest, title?: string) => Promise<void>;
  busy: boolean;
  outcome: WriteOutcome | null;
  dialog: ReactNode;
} {
  const client = useWrites();
  const [pending, setPending] = useState<{ req: WriteRequest; offer: WritePrepared; title?: string } | null>(null);
  const [busy, setBusy] = useState(false);
  const [outcome, setOutcome] = useState<WriteOutcome | null>(null);
  const [error, setError] = useState<{ field: 'reason' | 'password' | null; message: string } | null>(null);

  const execute = useCallback(
    async (req: WriteRequest, offer: WritePrepared, a: ConfirmAnswer) => {
      if (!client) return;
      setBusy(true);
      const r = await client.execute({ ...req, confirmToken: offer.confirmToken, reason: a.reason, password: a.password });
      setBusy(false);
      const field = confirmField(r.code, r.message);
      if (field) {
        // The offer stays valid: the person corrects the field and confirms again.
        setError({ field, message: r.message ?? '' });
        return;
      }
      setPending(null);
      setError(null);
      setOutcome(outcomeOf(r, offer.unit));
    },
    [client],
  );

  // `title` names the control for its confirmation when the action gives no label.
  const write = useCallback(
    async (req: WriteRequest, title?: string) => {
      setOutcome(null);
      setError(null);
      if (!client) {
        setOutcome({ kind: 'error', text: 'Control is not available here.' });
        return;
      }
      setBusy(true);
      const offer = await client.prepare(req);
      setBusy(false);
      if (!offer.ok) {
        setOutcome({ kind: 'error', text: offer.message ?? 'The write was refused.', code: offer.code });
        return;
      }
      if (needsDialog(offer)) setPending({ req, offer, title });
      else await execute(req, offer, {});
    },
    [client, execute],
  );

  const dialog = pending ? (
    <ConfirmWrite
      offer={pending.offer}
      title={pending.title}
      busy={busy}
      error={error}
      onCancel={() => {
        setPending(null);
        setError(null);
      }}
      onConfirm={(a) => void execute(pending.req, pending.offer, a)}
    />
  ) : null;
  return { write, busy, outcome, dialog };
}
