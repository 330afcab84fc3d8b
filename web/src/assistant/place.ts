// Where the assistant's settings sit in the shell's menu: the menu and the pages that
// send a person there name the same place.
export const ASSISTANT_NAV = { to: '/admin/assistant', label: 'Kelvanor AI' };
export const ASSISTANT_NAV_GROUP = 'Administer';
