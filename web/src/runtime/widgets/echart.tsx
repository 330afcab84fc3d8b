// One ECharts chart in a component's box: the library is loaded on first use, the chart
// follows the box's size and takes each new option whole.
import { useEffect, useRef, useState } from 'react';
import type { EChartsCoreOption, EChartsType } from 'echarts/core';

export type ChartOption = EChartsCoreOption;

// jsdom has no canvas; the option builders are what its tests check.
const NO_CANVAS = typeof navigator !== 'undefined' && /jsdom/i.test(navigator.userAgent);

export const AXIS = {
  axisLine: { lineStyle: { color: '#6f6f6f' } },
  axisLabel: { color: '#bdbdbd', fontSize: 11 },
  splitLine: { lineStyle: { color: '#333333' } },
};

export const CHART_BASE = {
  animation: false,
  backgroundColor: 'transparent',
  textStyle: { color: '#e6e6e6', fontFamily: 'Roboto, sans-serif' },
  grid: { left: 44, right: 12, top: 24, bottom: 28 },
  tooltip: { trigger: 'axis', confine: true },
};

export function EChart({ option, label, note }: { option: ChartOption; label: string; note?: string | null }) {
  const el = useRef<HTMLDivElement>(null);
  const chart = useRef<EChartsType | null>(null);
  const latest = useRef(option);
  latest.current = option;
  const [failed, setFailed] = useState('');
  // The library comes over the network on a chart's first use; until then the box says so.
  const [loading, setLoading] = useState(!NO_CANVAS);
  useEffect(() => {
    if (NO_CANVAS) return;
    let gone = false;
    let ro: ResizeObserver | undefined;
    import('./echarts-lib')
      .then(({ init }) => {
        const box = el.current;
        if (gone || !box) return;
        const c = init(box, undefined, { renderer: 'canvas' });
        chart.current = c;
        c.setOption(latest.current, { notMerge: true });
        setLoading(false);
        if (typeof ResizeObserver !== 'undefined') {
          ro = new ResizeObserver(() => c.resize());
          ro.observe(box);
        }
      })
      .catch((e: unknown) => {
        if (!gone) setFailed(e instanceof Error ? e.message : String(e));
      });
    return () => {
      gone = true;
      ro?.disconnect();
      chart.current?.dispose();
      chart.current = null;
    };
  }, []);
  useEffect(() => {
    chart.current?.setOption(option, { notMerge: true });
  }, [option]);
  return (
    <div className="rt-chart" role="img" aria-label={label}>
      <div ref={el} className="rt-chart__plot" />
      {loading && !failed ? <div className="rt-chart__loading">Loading the chart…</div> : null}
      {failed ? <div className="rt-chart__note">The chart could not be drawn: {failed}</div> : note ? <div className="rt-chart__note">{note}</div> : null}
    </div>
  );
}
