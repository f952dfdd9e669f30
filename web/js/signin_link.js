// The one-time sign-in link "/signin?code=...": the code leaves the address bar at once and is
// posted from this page, which no other site can do (an image or a foreign page that opens
// the link posts nothing). A browser that is signed in already keeps its session unless its
// user chooses the link's.

import { $ } from './dom.js';
import * as api from './relay_api.js';

/** The code of a sign-in link in the address bar, which is then rewritten to "/"; else null. */
export function takeSigninCode() {
  if (location.pathname !== '/signin') return null;
  const code = new URLSearchParams(location.search).get('code');
  history.replaceState(null, '', '/');
  return code;
}

/** Asks whether to leave `user`'s session for the link's; resolves true or false. */
function confirmSwitch(user, show) {
  show('switch-view');
  $('switch-text').textContent =
    `This browser is signed in as "${user?.name ?? '?'}". ` +
    'The sign-in link you opened would end that session and sign in with its own account.';
  $('switch-stay').textContent = `Stay signed in as ${user?.name ?? 'before'}`;
  return new Promise((resolve) => {
    $('switch-yes').onclick = () => resolve(true);
    $('switch-stay').onclick = () => resolve(false);
  });
}

/**
 * Signs in with a link's code: the user, or null when the user kept the current session.
 * Throws the relay's refusal (HttpError) for a code that is unknown, used or expired.
 */
export async function signInWithCode(code, show) {
  try {
    return (await api.signIn(code)).user;
  } catch (error) {
    if (error.status !== 409) throw error;
    if (!(await confirmSwitch(error.body?.user, show))) return null;
    return (await api.signIn(code, true)).user;
  }
}
