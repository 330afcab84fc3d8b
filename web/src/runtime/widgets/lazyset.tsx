// Component types whose code is large and seldom on a plant screen (production records,
// recipes, report dashboards): their module loads when a page first draws one of them.
import { lazy, Suspense, type ComponentType, type ReactNode } from 'react';
import type { WidgetProps } from '../context';

export type WidgetSet = Record<string, (w: WidgetProps) => ReactNode>;

// The types, each drawn by the module's own widget once load has brought it; the module is
// asked for once, whichever of its types comes first.
export function lazyWidgets(types: readonly string[], load: () => Promise<WidgetSet>): WidgetSet {
  let loading: Promise<WidgetSet> | null = null;
  const once = () => (loading ??= load());
  const out: WidgetSet = {};
  for (const t of types) {
    const Inner = lazy(async () => ({ default: (await once())[t] as ComponentType<WidgetProps> }));
    out[t] = (w) => (
      // The box is never empty, also while the code arrives.
      <Suspense fallback={<div className="rt-lazy" aria-busy="true" />}>
        <Inner {...w} />
      </Suspense>
    );
  }
  return out;
}

export const PRODUCTION_TYPES = ['data.logbook', 'data.recordTable', 'data.checklist', 'data.manualEntry'] as const;
export const RECIPE_TYPES = ['data.recipe'] as const;
export const REPORT_TYPES = ['data.liveReports'] as const;
