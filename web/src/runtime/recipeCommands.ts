// The recipe components of the open screens by alias, so that a button's "recipe" command
// reaches the component it names.
export type RecipeOp = 'download' | 'upload' | 'new' | 'copy' | 'edit' | 'delete' | 'refresh';

const panels = new Map<string, (op: RecipeOp) => void>();

export const DEFAULT_RECIPE_ALIAS = 'RECIPE1';
const OPS = new Set<string>(['download', 'upload', 'new', 'copy', 'edit', 'delete', 'refresh']);

export function registerRecipePanel(alias: string, run: (op: RecipeOp) => void): () => void {
  const key = alias || DEFAULT_RECIPE_ALIAS;
  panels.set(key, run);
  return () => {
    if (panels.get(key) === run) panels.delete(key);
  };
}

// Why the command cannot run, or null once the component took it.
export function runRecipeCommand(alias: string | undefined, op: unknown): string | null {
  if (typeof op !== 'string' || !OPS.has(op)) return 'This button names no recipe action.';
  const run = panels.get(alias || DEFAULT_RECIPE_ALIAS);
  if (!run) return `No recipe component named ${alias || DEFAULT_RECIPE_ALIAS} is on this screen.`;
  run(op as RecipeOp);
  return null;
}
