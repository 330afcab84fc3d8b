// What the designer's canvas shows where a live value would be: a plausible reading, so
// that a value, an entry or a gauge looks as it will at run time instead of empty.
import type { Component } from '../runtime/document';

// Components whose value reads as on or off.
const SWITCHES = new Set(['display.lamp', 'control.toggle', 'control.checkbox', 'control.powerButton']);
// Components that draw their number when nothing is bound yet.
const NUMBERS = new Set([
  'display.value', 'display.gauge', 'display.simpleGauge', 'display.neonGauge', 'display.linearGauge', 'display.bar',
  'display.tank', 'display.progressBar', 'display.lcd', 'display.thermometer', 'display.valueCard', 'display.shapedTank',
  'display.battery', 'process.tank',
]);
// Components whose read-back would only light them up: they stay as placed.
const UNLIT = new Set(['control.button', 'control.multistate', 'control.dropdown', 'control.textEntry']);

export function designSample(c: Component, name: string): unknown {
  const p = c.props ?? {};
  if (p[name] !== undefined) return p[name];
  if (UNLIT.has(c.type)) return undefined;
  if (SWITCHES.has(c.type)) return true;
  if (name === 'value' && !NUMBERS.has(c.type) && !c.bindings?.value) return undefined;
  const min = typeof p.min === 'number' ? p.min : 0;
  const max = typeof p.max === 'number' && p.max > min ? p.max : 100;
  const d = typeof p.decimals === 'number' ? Math.max(0, Math.min(6, Math.trunc(p.decimals))) : 1;
  // A tag reads the same in every component that shows it (a value and a gauge of one
  // tag agree), unless the component's own range leaves that reading out.
  const v = c.bindings?.value && TAG_READING >= min && TAG_READING <= max ? TAG_READING : min + (max - min) * 0.625;
  return Number(v.toFixed(d));
}

// The stand-in reading of a bound tag: 62.5 % of the default range of 0 to 100.
const TAG_READING = 62.5;
