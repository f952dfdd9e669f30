// The card of an approval request: what the assistant wants to do in words, the command and
// its directory, the file changes as a diff, or the tool's input, and the choices the provider
// offers, labelled alike for every provider. After an answer the card says what was decided.

import { el } from './dom.js';
import { diffView } from './items.js';
import { answeredText, describeApproval, inputSummary, str } from './vocabulary.js';

/**
 * A card for the server request `payload` ({id, method, params}); `respond(decision)` sends the
 * answer and `items` finds the item a request is about. `elsewhere` names another thread.
 */
export function approvalCard(payload, { respond, items, elsewhere }) {
  const method = str(payload.method);
  const params = payload.params ?? {};
  const what = describeApproval(method, params, items);
  const rows = [];
  const row = (label, value, cls) => {
    if (value) rows.push(el('dt', {}, label), el('dd', { class: cls ?? null }, value));
  };
  row('Command', what.command, 'code');
  row('In', what.cwd, 'code');
  row('Files', what.kind === 'files' ? what.path : '', 'code');
  row('Why', what.reason);
  const input = what.kind === 'tool' ? inputSummary(what.input) : '';
  const buttons = el('div', { class: 'decisions' });
  const outcome = el('div', { class: 'outcome', hidden: 'hidden' });
  const card = el(
    'div',
    { class: 'msg approval', 'data-request': String(payload.id), 'data-kind': what.kind },
    el(
      'div',
      { class: 'approval-title' },
      what.title,
      elsewhere ? el('span', { class: 'note' }, ` (${elsewhere})`) : null,
    ),
    rows.length ? el('dl', {}, ...rows) : null,
    input ? el('pre', { class: 'args' }, input) : null,
    what.diff ? diffView(what.diff) : null,
    buttons,
    outcome,
    el(
      'details',
      { class: 'raw' },
      el('summary', {}, 'All details'),
      el('pre', {}, JSON.stringify({ method, params }, null, 2)),
    ),
  );
  const settle = (text, tone) => {
    card.classList.add('answered');
    buttons.hidden = true;
    outcome.hidden = false;
    outcome.textContent = text;
    outcome.dataset.tone = tone;
  };
  for (const choice of what.choices) {
    const label =
      typeof choice.decision === 'string' ? choice.decision : Object.keys(choice.decision)[0];
    const button = el(
      'button',
      { type: 'button', 'data-decision': label, class: choice.tone },
      choice.label,
    );
    button.addEventListener('click', async () => {
      for (const b of buttons.querySelectorAll('button')) b.disabled = true;
      try {
        await respond({ decision: choice.decision });
        settle(answeredText(choice), choice.tone);
      } catch (error) {
        for (const b of buttons.querySelectorAll('button')) b.disabled = false;
        outcome.hidden = false;
        outcome.textContent = `Not sent: ${error.message}`;
        outcome.dataset.tone = 'deny';
      }
    });
    buttons.append(button);
  }
  /** Marks the card as decided elsewhere (another console, or the provider withdrew it). */
  card.resolved = () => {
    if (!card.classList.contains('answered')) settle('Answered elsewhere', 'note');
  };
  return card;
}
