// A hold-to-run button: held with the pointer or with Space/Enter, released on letting
// go, on losing focus, when the window loses focus or the tab is hidden, and when the
// live connection drops. When the server asks for a confirmation first, the dialog
// confirms and the next hold carries the confirmation.
import { useEffect, useMemo, useRef, useState } from 'react';
import { confirmField, type PressRequest, type WritePrepared } from './client';
import { ConfirmWrite, type ConfirmAnswer } from './ConfirmWrite';
import { useWrites } from './context';
import { HoldController, type Confirmed, type HoldView } from './hold';
import { useHoldGestures } from './useHoldGestures';

const LABEL: Record<HoldView['phase'], string> = {
  idle: '',
  pressing: 'Pressing…',
  held: 'Held',
  releasing: 'Releasing…',
  released: 'Released',
  failed: 'Not pressed',
  release_failed: 'Release failed',
};

interface Props {
  request: PressRequest;
  label: string;
  disabled?: boolean;
  heartbeatMs?: number;
}

export function HoldButton({ request, label, disabled, heartbeatMs }: Props) {
  const client = useWrites();
  const [view, setView] = useState<HoldView>({ phase: 'idle', message: null, code: null });
  const [offer, setOffer] = useState<WritePrepared | null>(null);
  const [confirmError, setConfirmError] = useState<{ field: 'reason' | 'password' | null; message: string } | null>(null);
  const confirmed = useRef<Confirmed | null>(null);
  const reqKey = JSON.stringify(request);
  const ctl = useMemo(
    () => (client ? new HoldController({ client, request: JSON.parse(reqKey) as PressRequest, onChange: setView, heartbeatMs, followDrops: false }) : null),
    [client, reqKey, heartbeatMs],
  );

  useEffect(() => {
    if (!ctl) return;
    const offDrop = ctl.watchDrops();
    return () => {
      offDrop();
      ctl.dispose();
    };
  }, [ctl]);

  // A refusal for want of a confirmation opens the dialog over a fresh offer of the
  // server, with the refusal at its field when it names one.
  useEffect(() => {
    if (!client || view.phase !== 'failed' || view.code !== 'CONFIRMATION_REQUIRED') return;
    const field = confirmField(view.code, view.message ?? '');
    const message = view.message ?? '';
    let gone = false;
    void client.prepare({ ...(JSON.parse(reqKey) as PressRequest), op: 'momentary' }).then((p) => {
      if (gone) return;
      if (p.ok) {
        setOffer(p);
        setConfirmError(field ? { field, message } : null);
      } else setView({ phase: 'failed', message: p.message ?? null, code: p.code ?? null });
    });
    return () => {
      gone = true;
    };
  }, [client, view, reqKey]);

  const press = () => {
    if (!ctl || disabled || offer) return;
    const c = confirmed.current ?? {};
    // A confirmation serves one press.
    confirmed.current = null;
    ctl.press(c);
  };
  const release = () => ctl?.release();
  const gestures = useHoldGestures({ press, release });

  const held = view.phase === 'pressing' || view.phase === 'held';
  const hint =
    view.phase === 'idle' && confirmed.current
      ? 'Confirmed. Hold the button now.'
      : view.message ?? (view.phase === 'idle' ? '' : LABEL[view.phase]);
  return (
    <span className="hold">
      <button
        type="button"
        className={`btn hold__button hold__button--${view.phase}`}
        aria-pressed={view.phase === 'held'}
        disabled={disabled || !ctl}
        data-phase={view.phase}
        {...gestures}
      >
        {label}
      </button>
      <span className={`hold__state${view.phase === 'failed' || view.phase === 'release_failed' ? ' hold__state--bad' : ''}`} role="status">
        {held && !view.message ? LABEL[view.phase] : hint}
      </span>
      {offer ? (
        <ConfirmWrite
          offer={offer}
          momentary
          error={confirmError}
          onCancel={() => {
            setOffer(null);
            setConfirmError(null);
            setView({ phase: 'idle', message: null, code: null });
          }}
          onConfirm={(a: ConfirmAnswer) => {
            confirmed.current = { confirmToken: offer.confirmToken, reason: a.reason, password: a.password };
            setOffer(null);
            setConfirmError(null);
            setView({ phase: 'idle', message: null, code: null });
          }}
        />
      ) : null}
    </span>
  );
}
