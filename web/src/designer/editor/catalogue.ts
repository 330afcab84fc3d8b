// What the panels know of each component type: its settings (the props keys, with the
// input each takes) and its binding slots. Read from the component catalogue the server
// carries for the assistant, so the designer and the assistant describe one set of settings.
import catalogueText from '../../../../internal/api/assistant/data/aicomponents.json?raw';
import { mainBinding } from './main';

export interface SettingDef {
  key: string;
  label: string;
  // number, text, textarea, color, select, boolean, or the name of a structured editor.
  kind: string;
  section: string;
  help?: string;
  // "value (shown words)".
  choices?: string[];
  min?: number;
  max?: number;
  bindable?: boolean;
}

export interface SlotDef {
  key: string;
  label: string;
  required?: boolean;
  hint?: string;
  writes?: boolean;
}

export interface ComponentDef {
  type: string;
  label: string;
  defaults: Record<string, unknown>;
  settings: SettingDef[];
  bindings: SlotDef[];
}

export interface ChoiceDef {
  value: string | number;
  label: string;
}

let byType: Map<string, ComponentDef> | undefined;

function load(): Map<string, ComponentDef> {
  if (byType) return byType;
  byType = new Map();
  try {
    const list = JSON.parse(catalogueText) as unknown;
    if (Array.isArray(list))
      for (const e of list as ComponentDef[]) {
        if (!e || typeof e.type !== 'string') continue;
        byType.set(e.type, {
          type: e.type,
          label: e.label ?? e.type,
          defaults: e.defaults && typeof e.defaults === 'object' ? e.defaults : {},
          settings: Array.isArray(e.settings) ? e.settings : [],
          bindings: Array.isArray(e.bindings) ? e.bindings : [],
        });
      }
  } catch {
    // A broken file leaves every type with the free settings only.
  }
  return byType;
}

export function componentDef(type: string): ComponentDef | undefined {
  return load().get(type);
}

export function settingsOf(type: string): SettingDef[] {
  return componentDef(type)?.settings ?? [];
}

// "0 (none)" is the stored 0 shown as "none"; a list whose values are all numbers is
// stored as numbers, as the runtime reads them (decimals), any other as texts.
export function choicesOf(s: SettingDef): ChoiceDef[] {
  const split = (s.choices ?? []).map((t) => {
    const at = t.indexOf(' (');
    return at > 0 && t.endsWith(')') ? { value: t.slice(0, at), label: t.slice(at + 2, -1) } : { value: t, label: t };
  });
  const numeric = split.length > 0 && split.every((c) => /^-?\d+(\.\d+)?$/.test(c.value));
  return split.map((c) => ({ value: numeric ? Number(c.value) : c.value, label: c.label }));
}

// The binding slots the panel offers for a type: the type's main binding first (the one
// the page check asks for), then the catalogue's others. Where the catalogue calls the
// main binding "value" (a tank's level), that slot describes the main one.
export function slotsOf(type: string): SlotDef[] {
  const main = mainBinding(type) ?? 'value';
  const listed = componentDef(type)?.bindings ?? [];
  let first = listed.find((b) => b.key === main);
  let rest = listed.filter((b) => b !== first);
  if (!first && main !== 'value') {
    const v = listed.find((b) => b.key === 'value');
    if (v) {
      first = { ...v, key: main };
      rest = rest.filter((b) => b !== v);
    }
  }
  return [first ?? { key: main, label: main }, ...rest];
}

// A label inside a sentence: "Binding of state", but "Binding of OEE".
export function inSentence(label: string): string {
  return /^[A-Z][A-Z]/.test(label) ? label : label.charAt(0).toLowerCase() + label.slice(1);
}
