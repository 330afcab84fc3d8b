// The recipe component of an operator screen: one template's recipes with the chosen
// one's values, and the same editor and load dialog as the Recipes screen. Buttons
// elsewhere on the screen drive it by its name through "recipe" commands.
import { useMutation, useQuery, useQueryClient } from '@tanstack/react-query';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { recipesApi, type Recipe, type Values } from '../../api/recipes';
import { formatValue } from '../../recipes/values';
import { roleRank, useShell } from '../../shell/context';
import { LoadDialog } from '../../recipes/RecipeLoad';
import { RecipeEditor, recipesChanged } from '../../recipes/Recipes';
import type { WidgetProps } from '../context';
import { textStyle } from '../look';
import { registerRecipePanel, type RecipeOp } from '../recipeCommands';

// The recipe API lists only templates whose machine one of the person's screens shows.
export const NO_TEMPLATE = 'None of your screens shows the machine of a recipe template, so no recipes can be shown here.';

function RecipePanel({ c, p, enabled, look }: WidgetProps) {
  const { api, me } = useShell();
  const qc = useQueryClient();
  const editor = roleRank(me.user.role) >= 2;
  const templates = useQuery({ queryKey: ['recipe-templates'], queryFn: () => recipesApi.templates(api), retry: false });
  const wanted = typeof p.template === 'string' ? p.template : '';
  const [chosenTpl, setChosenTpl] = useState<number | null>(null);
  const list = templates.data ?? [];
  const tpl = list.find((t) => t.id === chosenTpl) ?? list.find((t) => wanted !== '' && (t.name === wanted || String(t.id) === wanted)) ?? list[0] ?? null;
  const recipes = useQuery({ queryKey: ['recipes', tpl?.id, '', false], queryFn: () => recipesApi.list(api, tpl!.id), enabled: tpl !== null });
  const [chosen, setChosen] = useState<number | null>(null);
  const recipe = recipes.data?.find((r) => r.id === chosen) ?? recipes.data?.[0] ?? null;
  const [editing, setEditing] = useState<{ recipe: Recipe | null; values?: Values } | null>(null);
  const [loading, setLoading] = useState<Recipe | null>(null);
  const [note, setNote] = useState<string | null>(null);
  const refresh = useCallback(() => recipesChanged(qc), [qc]);
  const remove = useMutation({ mutationFn: (r: Recipe) => recipesApi.remove(api, r.id), onSuccess: refresh, onError: (e) => setNote((e as Error).message) });

  const run = useCallback(
    async (op: RecipeOp) => {
      setNote(null);
      if (op === 'refresh') return refresh();
      if (!tpl) return setNote(NO_TEMPLATE);
      if (!enabled && op !== 'download') return setNote('You can view this page but not operate its controls.');
      if (['new', 'copy', 'edit', 'delete', 'upload'].includes(op) && !editor) return setNote('Only a supervisor or an administrator can change recipes.');
      switch (op) {
        case 'download':
          if (!enabled) return setNote('You can view this page but not operate its controls.');
          return recipe ? setLoading(recipe) : setNote('Choose a recipe first.');
        case 'upload':
          try {
            const cap = await recipesApi.capture(api, tpl.id);
            return setEditing({ recipe: null, values: cap.values });
          } catch (e) {
            return setNote((e as Error).message);
          }
        case 'new':
          return setEditing({ recipe: null });
        case 'copy':
          return recipe ? setEditing({ recipe: null, values: recipe.values }) : setNote('Choose a recipe first.');
        case 'edit':
          return recipe ? setEditing({ recipe }) : setNote('Choose a recipe first.');
        case 'delete':
          return recipe ? remove.mutate(recipe) : setNote('Choose a recipe first.');
      }
    },
    [api, tpl, recipe, enabled, editor, refresh, remove],
  );
  const runRef = useRef(run);
  runRef.current = run;
  const alias = c.name || '';
  useEffect(() => registerRecipePanel(alias, (op) => void runRef.current(op)), [alias]);

  let body: ReactNode;
  if (templates.error) body = <div className="rt-chart__note">{(templates.error as Error).message}</div>;
  else if (templates.data && !tpl) body = <div className="rt-chart__note">{NO_TEMPLATE}</div>;
  else if (tpl && recipe)
    body = (
      <table>
        <tbody>
          {tpl.fields.map((f) => (
            <tr key={f.key}>
              <th scope="row">{f.label}</th>
              <td>
                {formatValue(f, recipe.resolved[f.key])}
                {f.unit ? ` ${f.unit}` : ''}
              </td>
            </tr>
          ))}
        </tbody>
      </table>
    );
  else if (recipes.data) body = <div className="rt-chart__note">No recipes yet.</div>;
  return (
    <div className="rt-table rt-recipe" style={textStyle(c.style)} data-recipe-panel={alias || 'RECIPE1'}>
      <div className="rt-datatable__foot rt-recipe__bar">
        {list.length > 1 && !wanted ? (
          <select className="rt-select" aria-label="Recipe template" value={tpl?.id ?? ''} disabled={look.disabled} onChange={(e) => setChosenTpl(Number(e.target.value))}>
            {list.map((t) => (
              <option key={t.id} value={t.id}>
                {t.name}
              </option>
            ))}
          </select>
        ) : null}
        <select className="rt-select" aria-label="Recipe" value={recipe?.id ?? ''} disabled={look.disabled || !recipes.data?.length} onChange={(e) => setChosen(Number(e.target.value))}>
          {(recipes.data ?? []).map((r) => (
            <option key={r.id} value={r.id}>
              {r.name}
            </option>
          ))}
        </select>
        <button type="button" className="rt-recipe__btn rt-recipe__btn--main" disabled={!enabled || !recipe} onClick={() => void run('download')}>
          Load…
        </button>
        {editor ? (
          <button type="button" className="rt-recipe__btn" disabled={!enabled || !recipe} onClick={() => void run('edit')}>
            Edit
          </button>
        ) : null}
      </div>
      {note ? <div className="rt-chart__note">{note}</div> : null}
      {body}
      {editing && tpl ? (
        <RecipeEditor
          tpl={tpl}
          recipe={editing.recipe}
          captured={editing.values}
          masters={(recipes.data ?? []).filter((r) => !r.parentId)}
          onClose={() => setEditing(null)}
          onSaved={() => {
            setEditing(null);
            refresh();
          }}
        />
      ) : null}
      {loading && tpl ? <LoadDialog tpl={tpl} recipe={loading} onClose={() => setLoading(null)} onLoaded={refresh} /> : null}
    </div>
  );
}

export const RECIPE: Record<string, (w: WidgetProps) => ReactNode> = {
  'data.recipe': (w) => <RecipePanel {...w} />,
};
