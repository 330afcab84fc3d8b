import { describe, expect, it } from 'vitest';
import type { Alarm, AlarmAudio, AlarmEvent } from '../api/alarms';
import { formToDef, emptyDefForm } from './defs';
import { filterEvents } from './history';
import { ackKeys, bellTarget, parseView, pruneChosen, viewCounts, visibleAlarms, waitingElsewhere } from './list';
import { DEFAULT_AUDIO, newSoundState, silenceAll, stepSound } from './sound';
import { alarmRecord } from '../test/records';

const alarm = alarmRecord;

describe('alarm list views', () => {
  const list = [
    alarm('low-new', { priority: 4, activeAt: '2026-12-16T09:00:00Z' }),
    alarm('crit-acked', { priority: 1, acked: true }),
    alarm('crit-new', { priority: 1 }),
    alarm('cleared', { priority: 2, active: false }),
    alarm('shelved', { priority: 1, shelved: true }),
    alarm('viewer-only', { priority: 3, canAck: false }),
  ];

  it('keeps shelved alarms in their own view only and orders by urgency', () => {
    const keys = (v: Parameters<typeof visibleAlarms>[1]) => visibleAlarms(list, v).map((a) => a.key);
    expect(keys('active')).toEqual(['crit-new', 'crit-acked', 'viewer-only', 'low-new']);
    expect(keys('unacked')).toEqual(['crit-new', 'cleared', 'viewer-only', 'low-new']);
    expect(keys('shelved')).toEqual(['shelved']);
    expect(keys('all')[0]).toBe('crit-new');
    expect(viewCounts(list)).toEqual({ active: 4, unacked: 4, shelved: 1, all: 6 });
  });

  it('filters by text in name, source and message', () => {
    const l = [alarm('a', { message: 'Oil pressure low' }), alarm('b', { source: 'oven_02' })];
    expect(visibleAlarms(l, 'all', 'OIL').map((a) => a.key)).toEqual(['a']);
    expect(visibleAlarms(l, 'all', ' oven ').map((a) => a.key)).toEqual(['b']);
  });

  it('acknowledges only shown, waiting alarms the person may acknowledge', () => {
    const shown = visibleAlarms(list, 'active');
    expect(ackKeys(shown, null)).toEqual(['crit-new', 'low-new']);
    expect(ackKeys(shown, new Set(['crit-acked', 'viewer-only', 'low-new', 'shelved']))).toEqual(['low-new']);
    expect(ackKeys(shown, new Set())).toEqual([]);
  });

  it('tells an empty view what waits in the others, and leads the header count to its alarms', () => {
    const cleared = [alarm('c', { active: false })];
    expect(visibleAlarms(cleared, 'active')).toEqual([]);
    expect(bellTarget(1)).toBe('/alarms?view=unacked');
    expect(parseView(new URLSearchParams(bellTarget(1).split('?')[1]).get('view'))).toBe('unacked');
    expect(bellTarget(0)).toBe('/alarms');
    expect(parseView('nonsense')).toBe('active');
    expect(waitingElsewhere(cleared, 'active')).toEqual([{ view: 'unacked', text: '1 cleared alarm waits for acknowledgement.' }]);
    expect(waitingElsewhere([...cleared, alarm('s', { shelved: true }), alarm('s2', { shelved: true })], 'unacked')).toEqual([{ view: 'shelved', text: '2 alarms are shelved.' }]);
    expect(waitingElsewhere([alarm('a', { acked: true })], 'unacked')).toEqual([{ view: 'active', text: '1 alarm is active.' }]);
    expect(waitingElsewhere([], 'active')).toEqual([]);
  });

  it('forgets chosen alarms that left the view', () => {
    const shown = visibleAlarms(list, 'shelved');
    expect([...pruneChosen(new Set(['shelved', 'crit-new']), shown)]).toEqual(['shelved']);
  });
});

describe('alarm sound', () => {
  const audio = (over: Partial<AlarmAudio> = {}): AlarmAudio => ({ ...structuredClone(DEFAULT_AUDIO), ...over });

  function run(alarms: Alarm[], a: AlarmAudio, times: number[]) {
    const st = newSoundState();
    return { st, plays: times.map((t) => stepSound(alarms, a, st, t)) };
  }

  it('plays the most urgent priority, continuous back to back and repeated at its interval', () => {
    const { plays } = run([alarm('p2', { priority: 2 }), alarm('p1', { priority: 1 })], audio(), [1000, 2000, 2600, 4300]);
    // Priority 1 is the siren, continuous: again once the 1.6 s sound has played.
    expect(plays.map((p) => p?.sound ?? null)).toEqual(['siren', null, 'siren', 'siren']);
    expect(plays[0]).toMatchObject({ priority: 1, volume: 0.7 });

    const rep = run([alarm('p2', { priority: 2 })], audio(), [0, 1000, 1999, 2000, 3000, 4000]);
    expect(rep.plays.map((p) => (p ? 1 : 0))).toEqual([1, 0, 0, 1, 0, 1]);
  });

  it('plays a "once" alarm one time, and again when raised anew', () => {
    const a = alarm('p3', { priority: 3 });
    const st = newSoundState();
    expect(stepSound([a], audio(), st, 0)?.sound).toBe('chime');
    expect(stepSound([a], audio(), st, 5000)).toBeNull();
    expect(stepSound([], audio(), st, 6000)).toBeNull();
    expect(stepSound([a], audio(), st, 7000)?.sound).toBe('chime');
  });

  it('is quiet for off, acknowledged, shelved, disabled or zero volume', () => {
    const cases: [Alarm[], AlarmAudio][] = [
      [[alarm('p4', { priority: 4 })], audio()],
      [[alarm('a', { acked: true, priority: 1 })], audio()],
      [[alarm('s', { shelved: true, priority: 1 })], audio()],
      [[alarm('c', { active: false, priority: 1 })], audio()],
      [[alarm('p1', { priority: 1 })], audio({ enabled: false })],
      [[alarm('p1', { priority: 1 })], audio({ volume: 0 })],
    ];
    for (const [list, a] of cases) expect(run(list, a, [0]).plays[0]).toBeNull();
  });

  it('silences until a new alarm comes, by hand and by the automatic silence', () => {
    const a1 = alarm('a1', { priority: 1 });
    const st = newSoundState();
    expect(stepSound([a1], audio(), st, 0)).not.toBeNull();
    silenceAll([a1], audio(), st);
    expect(stepSound([a1], audio(), st, 5000)).toBeNull();
    const a2 = alarm('a2', { priority: 2 });
    expect(stepSound([a1, a2], audio(), st, 6000)?.sound).toBe('beep');

    const auto = audio({ autoSilenceSec: 10 });
    const st2 = newSoundState();
    expect(stepSound([a1], auto, st2, 0)).not.toBeNull();
    expect(stepSound([a1], auto, st2, 9900)).not.toBeNull();
    expect(stepSound([a1], auto, st2, 10_000)).toBeNull();
    expect(stepSound([a1], auto, st2, 30_000)).toBeNull();
  });

  it('plays an uploaded sound of a priority and falls back to the defaults for a missing one', () => {
    const a = audio();
    a.priorities = { '1': { sound: 'custom:7', mode: 'once', repeatSec: 2 } };
    expect(run([alarm('x', { priority: 1 })], a, [0]).plays[0]?.sound).toBe('custom:7');
    expect(run([alarm('y', { priority: 2 })], a, [0]).plays[0]?.sound).toBe('beep');
  });
});

describe('alarm history filter', () => {
  const ev = (id: number, over: Partial<AlarmEvent>): AlarmEvent => ({
    id,
    ts: '2026-12-16T08:00:00Z',
    key: 'def:1',
    kind: 'active',
    priority: 2,
    category: 'alarm',
    source: 'press_01',
    name: 'Oil temperature',
    message: '',
    value: 80,
    ...over,
  });
  const events = [ev(1, {}), ev(2, { kind: 'ack', username: 'olivia', note: 'Checked the pump' }), ev(3, { priority: 1, name: 'Door open' })];

  it('narrows by kind, priority and text including who and the note', () => {
    const ids = (f: Partial<Parameters<typeof filterEvents>[1]>) =>
      filterEvents(events, { from: '', to: '', kind: '', priority: '', text: '', ...f }).map((e) => e.id);
    expect(ids({})).toEqual([1, 2, 3]);
    expect(ids({ kind: 'ack' })).toEqual([2]);
    expect(ids({ priority: '1' })).toEqual([3]);
    expect(ids({ text: 'pump' })).toEqual([2]);
    expect(ids({ text: 'OLIVIA', kind: 'active' })).toEqual([]);
  });
});

describe('alarm definition form', () => {
  it('sends a comm alarm with its machine and a tag alarm with its tag', () => {
    const tag = formToDef({ ...emptyDefForm(), name: 'Hot', tagId: '12', machineId: '3', setpoint: '80.5' });
    expect(tag.def).toMatchObject({ tagId: 12, machineId: 0, setpoint: 80.5, condition: 'gt', priority: 2 });
    const comm = formToDef({ ...emptyDefForm(), name: 'Down', condition: 'comm', tagId: '12', machineId: '3', setpoint: 'x' });
    expect(comm.def).toMatchObject({ tagId: 0, machineId: 3, setpoint: 0 });
  });

  it('refuses numbers it cannot read instead of sending 0', () => {
    const r = formToDef({ ...emptyDefForm(), setpoint: '', deadband: '1,5', delayMs: '2.5' });
    expect(r.def).toBeUndefined();
    expect(Object.keys(r.errors).sort()).toEqual(['deadband', 'delayMs', 'setpoint']);
  });
});
