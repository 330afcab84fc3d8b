// Copies a text to the clipboard, saying so on the button.
import { useState } from 'react';

export function CopyButton({ text, label = 'Copy' }: { text: string; label?: string }) {
  const [state, setState] = useState<'idle' | 'done' | 'failed'>('idle');
  return (
    <button
      type="button"
      className="btn btn--small"
      onClick={() => {
        navigator.clipboard?.writeText(text).then(
          () => setState('done'),
          () => setState('failed'),
        ) ?? setState('failed');
      }}
    >
      {state === 'done' ? 'Copied' : state === 'failed' ? 'Select and copy it' : label}
    </button>
  );
}
