// Basic shapes, text, images, groups and pipes (with their flow animation).
import { Children, type WidgetProps } from '../context';
import { colour, dashArray, num, text, textStyle, truthy } from '../look';

type Pt = [number, number];

// Points of a line-like shape in the component's own coordinates; bad entries are dropped.
export function points(v: unknown, w: number, h: number): Pt[] {
  const out: Pt[] = [];
  if (Array.isArray(v)) {
    for (const p of v.slice(0, 1000)) {
      if (Array.isArray(p) && p.length === 2 && typeof p[0] === 'number' && typeof p[1] === 'number') out.push([p[0], p[1]]);
      else if (p && typeof p === 'object' && typeof (p as { x: unknown }).x === 'number')
        out.push([(p as { x: number }).x, num((p as { y: unknown }).y, 0)]);
    }
  }
  return out.length >= 2 ? out : [
    [0, h / 2],
    [w, h / 2],
  ];
}

// SVG path data: commands and numbers only, bounded in length.
const PATH_RE = /^[MmLlHhVvCcSsQqTtAaZz0-9.,\s+eE-]*$/;

function Svg({ w, h, children }: { w: number; h: number; children: React.ReactNode }) {
  return (
    <svg className="rt-svg" width="100%" height="100%" viewBox={`0 0 ${Math.max(1, w)} ${Math.max(1, h)}`} preserveAspectRatio="none" aria-hidden="true">
      {children}
    </svg>
  );
}

function Rect({ c, look, p }: WidgetProps) {
  const s = c.style ?? {};
  return (
    <div
      className="rt-rect"
      style={{
        background: look.fill ?? colour(p.fill ?? s.fill, 'transparent'),
        border: s.strokeWidth || s.stroke || look.stroke ? `${num(s.strokeWidth, 1)}px ${s.dash ?? 'solid'} ${look.stroke ?? colour(s.stroke, 'currentColor')}` : undefined,
        borderRadius: num(s.radius, 0),
        ...textStyle(s),
        color: look.text ?? textStyle(s).color,
      }}
    >
      {look.label ?? (p.label !== undefined ? text(p.label) : null)}
    </div>
  );
}

function Ellipse({ c, look, p }: WidgetProps) {
  const s = c.style ?? {};
  const sw = num(s.strokeWidth, 1);
  return (
    <Svg w={c.w} h={c.h}>
      <ellipse
        cx={c.w / 2}
        cy={c.h / 2}
        rx={Math.max(0, c.w / 2 - sw / 2)}
        ry={Math.max(0, c.h / 2 - sw / 2)}
        fill={look.fill ?? colour(p.fill ?? s.fill, 'transparent')}
        stroke={look.stroke ?? colour(s.stroke, 'none')}
        strokeWidth={sw}
        strokeDasharray={dashArray(s)}
      />
    </Svg>
  );
}

function Line({ c, look, p }: WidgetProps) {
  const s = c.style ?? {};
  const pts = points(p.points, c.w, c.h);
  return (
    <Svg w={c.w} h={c.h}>
      <polyline
        points={pts.map((q) => q.join(',')).join(' ')}
        fill="none"
        stroke={look.stroke ?? colour(s.stroke, '#cccccc')}
        strokeWidth={num(s.strokeWidth, 2)}
        strokeDasharray={dashArray(s)}
        strokeLinecap="round"
        strokeLinejoin="round"
      />
    </Svg>
  );
}

function Path({ c, look, p }: WidgetProps) {
  const s = c.style ?? {};
  const d = typeof p.d === 'string' && p.d.length <= 20000 && PATH_RE.test(p.d) ? p.d : '';
  return (
    <Svg w={num(p.viewWidth, c.w)} h={num(p.viewHeight, c.h)}>
      <path d={d} fill={look.fill ?? colour(s.fill, 'none')} stroke={look.stroke ?? colour(s.stroke, '#cccccc')} strokeWidth={num(s.strokeWidth, 1)} strokeDasharray={dashArray(s)} />
    </Svg>
  );
}

function Pipe({ c, look, p }: WidgetProps) {
  const s = c.style ?? {};
  const pts = points(p.points, c.w, c.h).map((q) => q.join(',')).join(' ');
  const width = num(s.strokeWidth, Math.max(4, Math.min(c.w, c.h) / 2));
  const flowing = truthy(p.flow);
  const reverse = p.flowDirection === 'reverse' || num(p.flow, 1) < 0;
  return (
    <Svg w={c.w} h={c.h}>
      <polyline points={pts} fill="none" stroke={look.stroke ?? colour(s.stroke, '#6b7b8c')} strokeWidth={width} strokeLinejoin="round" />
      <polyline points={pts} fill="none" stroke={look.fill ?? colour(s.fill, '#9fb3c8')} strokeWidth={width * 0.6} strokeLinejoin="round" />
      {flowing ? (
        <polyline
          className={`rt-flow${reverse ? ' rt-flow--reverse' : ''}`}
          data-flow="on"
          points={pts}
          fill="none"
          stroke={colour(p.flowColor, '#e6f2ff')}
          strokeWidth={width * 0.25}
          strokeDasharray={`${width} ${width * 1.5}`}
          strokeLinecap="round"
        />
      ) : null}
    </Svg>
  );
}

function Text({ c, look, p }: WidgetProps) {
  const s = c.style ?? {};
  const t = look.label ?? text(p.text ?? p.label ?? p.value, c.name ?? '');
  return (
    <div className={`rt-text rt-text--${s.align ?? 'left'}`} style={{ ...textStyle(s), color: look.text ?? textStyle(s).color, background: look.fill ?? colour(s.fill, 'transparent') }}>
      {t}
    </div>
  );
}

// Pictures uploaded to the server, by public id; nothing else is loaded.
const ASSET_RE = /^as_[A-Za-z0-9]{2,32}$/;
export function assetURL(v: unknown): string | null {
  const id = typeof v === 'string' ? v.split('@')[0] : '';
  return ASSET_RE.test(id) ? `/api/v1/app/assets/${id}` : null;
}

function Image({ c, p }: WidgetProps) {
  // Screens the assistant builds name the picture in "assetId".
  const src = assetURL(p.src ?? p.asset ?? p.assetId ?? p.image);
  const fit = p.fit === 'fill' ? 'fill' : p.fit === 'cover' ? 'cover' : 'contain';
  return src ? <img className="rt-image" src={src} alt={text(p.alt, c.name ?? '')} style={{ objectFit: fit }} draggable={false} /> : <div className="rt-image rt-image--none" aria-label="No picture" />;
}

function Group({ c, depth }: WidgetProps) {
  return (
    <div className="rt-group">
      <Children list={c.children} depth={depth} />
    </div>
  );
}

export const BASIC = {
  'basic.rect': Rect,
  'basic.ellipse': Ellipse,
  'basic.line': Line,
  'basic.polyline': Line,
  'basic.path': Path,
  'basic.pipe': Pipe,
  'basic.text': Text,
  'basic.image': Image,
  'basic.group': Group,
};
