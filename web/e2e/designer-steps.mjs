// Steps of the page designer shared by the browser tests against the mock and the real server.

// A field of the properties panel by its exact label.
export const field = (page, label) => page.getByRole('group', { name: 'Properties' }).getByLabel(label, { exact: true });

// Binds the selected component's property to a tag.
export async function bindTag(page, name, path) {
  await field(page, `Binding of ${name}`).selectOption('tag');
  await field(page, 'Tag').fill(path);
  await field(page, 'Tag').press('Enter');
}

// Drops a button at (600, 300) whose click writes true to the tag.
export async function addWriteButton(page, canvas, tag) {
  await page.getByRole('button', { name: 'Button', exact: true }).dragTo(canvas, { targetPosition: { x: 600, y: 300 } });
  await canvas.getByRole('button', { name: 'button1' }).waitFor();
  await page.getByRole('button', { name: 'Add an action' }).click();
  await field(page, 'Tag').fill(tag);
  await field(page, 'Tag').press('Enter');
  await field(page, 'Value').fill('true');
  await field(page, 'Value').press('Enter');
}
