// A QR code drawn as SVG, with the quiet zone around it.
import { useMemo } from 'react';
import { encodeQR } from './qr';

export function QRCode({ text, label, scale = 5 }: { text: string; label: string; scale?: number }) {
  const qr = useMemo(() => encodeQR(text), [text]);
  const quiet = 4;
  const dim = qr.size + quiet * 2;
  let d = '';
  qr.modules.forEach((row, y) =>
    row.forEach((dark, x) => {
      if (dark) d += `M${x + quiet} ${y + quiet}h1v1h-1z`;
    }),
  );
  return (
    <svg className="qr__code" role="img" aria-label={label} viewBox={`0 0 ${dim} ${dim}`} width={dim * scale} height={dim * scale} shapeRendering="crispEdges">
      <rect width={dim} height={dim} fill="#fff" />
      <path d={d} fill="#000" />
    </svg>
  );
}
