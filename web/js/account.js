// The account page: this user's console sessions, access tokens and agents, each of which can
// be ended here. The relay closes whatever connection was made with what ends, at once.

import { $, el, fill } from './dom.js';
import * as api from './relay_api.js';

const when = (ms) => new Date(ms).toLocaleString();

function row(attributes, texts, action) {
  return el(
    'li',
    attributes,
    el('span', { class: 'name' }, texts[0]),
    ...texts.slice(1).map((t) => el('span', { class: 'state' }, t)),
    action,
  );
}

/** A button that runs `act`, then redraws the page (or shows what went wrong). */
function button(label, act, redraw) {
  const b = el('button', { type: 'button' }, label);
  b.onclick = async () => {
    b.disabled = true;
    try {
      await act();
      await redraw();
    } catch (error) {
      b.disabled = false;
      $('account-error').hidden = false;
      $('account-error').textContent = error.message;
    }
  };
  return b;
}

/**
 * Shows the account page. `onSignedOut` is called when this browser's own session was ended
 * here.
 */
export async function showAccount(onSignedOut) {
  $('account-error').hidden = true;
  const redraw = () => showAccount(onSignedOut);
  const [{ user, sessions, tokens }, { agents }] = await Promise.all([api.account(), api.agents()]);
  $('account-user').textContent = user.name;

  fill(
    $('account-sessions'),
    ...sessions.map((s) =>
      row(
        { 'data-session': s.id },
        [
          s.current ? 'This browser' : `Session ${s.id}`,
          `since ${when(s.createdAt)}`,
          `until ${when(s.expiresAt)}`,
        ],
        s.current
          ? button(
              'Sign out',
              async () => {
                await api.signOut();
                onSignedOut();
              },
              async () => {},
            )
          : button('Sign out', () => api.revokeSession(s.id), redraw),
      ),
    ),
  );
  $('account-others').disabled = sessions.length < 2;
  $('account-others').onclick = async () => {
    await api.revokeOtherSessions();
    await redraw();
  };

  fill(
    $('account-tokens'),
    ...tokens.map((t) =>
      row(
        { 'data-token': t.id },
        [t.label || t.id, `since ${when(t.createdAt)}`, t.id],
        button('Revoke', () => api.revokeToken(t.id), redraw),
      ),
    ),
  );
  if (tokens.length === 0)
    fill($('account-tokens'), el('li', { class: 'note' }, 'No access tokens.'));

  fill(
    $('account-agents'),
    ...agents.map((a) =>
      row(
        { 'data-agent': a.agentId },
        [a.name || a.agentId, a.online ? 'online' : 'offline', a.agentId],
        button('Remove', () => api.removeAgent(a.agentId), redraw),
      ),
    ),
  );
  if (agents.length === 0) fill($('account-agents'), el('li', { class: 'note' }, 'No agents.'));
}
