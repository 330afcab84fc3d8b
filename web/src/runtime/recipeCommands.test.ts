import { describe, expect, test, vi } from 'vitest';
import { registerRecipePanel, runRecipeCommand } from './recipeCommands';

describe('recipe commands reach the component they name', () => {
  test('by alias, the empty alias meaning RECIPE1; an unknown op or alias says why', () => {
    const first = vi.fn();
    const other = vi.fn();
    const offFirst = registerRecipePanel('', first);
    const offOther = registerRecipePanel('MIXER', other);
    expect(runRecipeCommand(undefined, 'download')).toBeNull();
    expect(runRecipeCommand('RECIPE1', 'refresh')).toBeNull();
    expect(runRecipeCommand('MIXER', 'edit')).toBeNull();
    expect(first.mock.calls).toEqual([['download'], ['refresh']]);
    expect(other.mock.calls).toEqual([['edit']]);
    expect(runRecipeCommand('MIXER', 'launch')).toBe('This button names no recipe action.');
    expect(runRecipeCommand('OVEN', 'new')).toBe('No recipe component named OVEN is on this screen.');
    offOther();
    expect(runRecipeCommand('MIXER', 'new')).toBe('No recipe component named MIXER is on this screen.');
    // A panel that was replaced by a newer one of the same name leaves the newer in place.
    const newer = vi.fn();
    registerRecipePanel('', newer);
    offFirst();
    expect(runRecipeCommand('', 'new')).toBeNull();
    expect(newer).toHaveBeenCalledWith('new');
  });
});
