// The console's start: sign-in, the agents list, device approval, and the console of one
// paired agent (conversation and files) over the relay.

import { generate } from '/node_modules/lean-qr/index.mjs';
import { showAccount } from './account.js';
import { AgentConnection } from './connection.js';
import { Conversation } from './conversation.js';
import { $, el, fill } from './dom.js';
import { Files } from './files.js';
import { connectUrl, pairingFor, takePairingFromAddress } from './pairing.js';
import * as api from './relay_api.js';
import { signInWithCode, takeSigninCode } from './signin_link.js';
import { providerLabel } from './vocabulary.js';

const VIEWS = [
  'signin-view',
  'device-view',
  'agents-view',
  'console-view',
  'switch-view',
  'account-view',
];
const NO_ANSWER_MS = 8000;

const state = { user: null, agents: [], connection: null, agentId: null, provider: null };

function show(view) {
  for (const id of VIEWS) $(id).hidden = id !== view;
  const signedIn = state.user !== null;
  $('sign-out').hidden = !signedIn;
  $('show-agents').hidden = !signedIn || view === 'agents-view';
  $('show-account').hidden = !signedIn || view === 'account-view';
  $('show-qr').hidden = view !== 'console-view';
  $('enable-notify').hidden = !('Notification' in window) || Notification.permission !== 'default';
}

function banner(text, kind = 'error') {
  $('banner').hidden = !text;
  $('banner').textContent = text ?? '';
  $('banner').dataset.kind = kind;
}

function linkState(text, stateName) {
  $('link-state').textContent = text;
  $('link-state').dataset.state = stateName;
}

// ----- sign-in, device approval, agents -----

function showSignIn() {
  state.connection?.close();
  state.connection = null;
  state.user = null;
  $('agent-title').textContent = '';
  linkState('', 'idle');
  show('signin-view');
  $('signin-form').onsubmit = async (e) => {
    e.preventDefault();
    try {
      const { user } = await api.signIn($('signin-code').value.trim());
      state.user = user;
      $('signin-error').hidden = true;
      route();
    } catch (error) {
      $('signin-error').hidden = false;
      $('signin-error').textContent =
        error.status === 401
          ? 'That code is unknown, used or expired: ask zv-relay for a new sign-in link.'
          : error.message;
    }
  };
}

function showDevice() {
  show('device-view');
  $('device-form').onsubmit = async (e) => {
    e.preventDefault();
    const note = $('device-result');
    note.hidden = false;
    try {
      const { name } = await api.approveDevice($('device-code').value.trim());
      note.textContent = `Approved: the agent "${name}" is signed in.`;
      note.className = 'note ok';
      $('device-code').value = '';
    } catch (error) {
      note.textContent = error.message;
      note.className = 'error';
    }
  };
}

function agentRow(agent) {
  const paired = pairingFor(agent.agentId) !== null;
  const open = el(
    'button',
    { type: 'button', disabled: paired ? null : 'disabled' },
    paired ? 'Open' : 'Not paired here',
  );
  open.onclick = () => openConsole(agent.agentId);
  return el(
    'li',
    { 'data-agent': agent.agentId },
    el('span', { class: `dot ${agent.online ? 'online' : 'offline'}` }),
    el('span', { class: 'name' }, agent.name || agent.agentId),
    el('span', { class: 'state' }, agent.online ? 'online' : 'offline'),
    el('span', { class: 'provider' }, agent.provider ?? 'provider unknown'),
    open,
  );
}

async function showAgents() {
  show('agents-view');
  $('agent-title').textContent = '';
  try {
    state.agents = (await api.agents()).agents;
  } catch (error) {
    banner(error.message);
  }
  fill($('agent-list'), ...state.agents.map(agentRow));
  if (state.agents.length === 0) {
    fill($('agent-list'), el('li', { class: 'note' }, 'No agent has registered yet.'));
  }
}

// ----- the console of one agent -----

function notifyInBackground(notification) {
  if (!document.hidden || !('Notification' in window) || Notification.permission !== 'granted') {
    return;
  }
  const text = { approval_needed: 'An approval is waiting', turn_completed: 'A turn has finished' };
  if (!(notification.kind in text)) return;
  new Notification(`Zorvane: ${text[notification.kind]}`, {
    body: notification.threadId ? `Thread ${notification.threadId}` : '',
    tag: `zv-${notification.id}`,
  });
}

/** Takes `provider` as the agent's, shows it and records it for the agents list. */
function setProvider(provider, conversation) {
  if (!provider || provider === state.provider) return;
  state.provider = provider;
  conversation.provider = provider;
  $('agent-provider').textContent = providerLabel(provider);
  const agent = state.agents.find((a) => a.agentId === state.agentId);
  if (agent?.provider === provider) return;
  api.recordProvider(state.agentId, provider).catch(() => {});
}

/** The provider an event shows, for agents that do not say so themselves. */
function providerOf(event) {
  if (typeof event?.provider === 'string') return event.provider;
  return event?.kind?.startsWith('codex') || event?.payload?.method?.startsWith('item/')
    ? 'codex'
    : null;
}

async function openConsole(agentId) {
  const pairing = pairingFor(agentId);
  if (!pairing) {
    banner('This browser holds no pairing key for that agent: open its connect URL once.');
    return showAgents();
  }
  state.connection?.close();
  $('send-state').hidden = true;
  state.agentId = agentId;
  state.provider = null;
  $('agent-provider').textContent = '';
  banner(null);
  show('console-view');
  history.replaceState(null, '', `/?agent=${encodeURIComponent(agentId)}`);
  const agent = state.agents.find((a) => a.agentId === agentId);
  $('agent-title').textContent = agent?.name || agentId;

  let keyVerified = false;
  let conversation = null;
  let files = null;
  let everOpen = false;
  let sendingShown = null;
  let waiting = 0;
  const connection = new AgentConnection(pairing, {
    onState(s, detail) {
      if (s === 'open' && detail === 'agent') {
        linkState('connected', 'open');
        return;
      }
      if (s === 'agent-offline') {
        linkState('agent offline', 'agent-offline');
        return;
      }
      if (s === 'open') {
        everOpen = true;
        linkState('connected', 'open');
        $('prompt').disabled = false;
        $('send').disabled = false;
        // What the agent says of itself: its provider and the directory it works in, which
        // Files opens unless another one was open here before.
        connection
          .request('agent/info', {})
          .then((info) => {
            setProvider(info?.provider, conversation);
            if (!files.path && typeof info?.cwd === 'string') files.list(info.cwd);
          })
          .catch(() => {})
          .finally(() => {
            // The thread last open for this agent opens again.
            conversation
              .listThreads()
              .then((threads) => {
                const last = threads.find(
                  (t) => t.id === localStorage.getItem(`zv.thread.${agentId}`),
                );
                if (last && !conversation.threadId)
                  return conversation.openThread(last.id, last.title);
                return undefined;
              })
              .catch(() => {});
          });
        if (files.path) files.list(files.path);
      } else {
        linkState(everOpen ? 'reconnecting…' : 'connecting…', s);
        // The relay closes the connections of a session that ended (here or elsewhere).
        if (s === 'closed') {
          api.session().catch((error) => {
            if (error.status !== 401 || state.connection !== connection) return;
            showSignIn();
            banner('Your session has ended: sign in again.', 'info');
          });
        }
      }
    },
    onRelay(message) {
      if (message.type === 'hello') {
        state.agents = message.agents;
        const me = message.agents.find((a) => a.agentId === agentId);
        if (me && !me.online) banner('The agent is offline: start zv on its machine.', 'warn');
        for (const n of message.notifications) notifyInBackground(n);
      } else if (message.type === 'presence' && message.agent.agentId === agentId) {
        banner(message.agent.online ? null : 'The agent went offline.', 'warn');
        if (message.agent.online) conversation.listThreads().catch(() => {});
      } else if (message.type === 'notification') {
        notifyInBackground(message.notification);
        api.ackNotifications([message.notification.id]).catch(() => {});
      } else if (message.type === 'error' && message.code === 'agent_offline') {
        banner('The agent is offline: the request was not delivered.', 'warn');
      }
    },
    onKeyRejected() {
      if (keyVerified) return;
      banner(
        'Wrong pairing key: messages from this agent do not open with the key this browser ' +
          'holds. Open the connect URL that zv printed again.',
      );
      linkState('wrong key', 'error');
    },
    onKeyAccepted() {
      keyVerified = true;
    },
    onPending(count) {
      // Requests the agent has not acknowledged show as "sending…" once they wait a moment.
      waiting = count;
      if (count === 0) {
        clearTimeout(sendingShown);
        sendingShown = null;
        $('send-state').hidden = true;
      } else if ($('send-state').hidden && sendingShown === null) {
        sendingShown = setTimeout(() => {
          sendingShown = null;
          if (waiting > 0 && state.connection === connection) $('send-state').hidden = false;
        }, 300);
      }
    },
    onGap(restarted) {
      banner(
        restarted
          ? 'The agent restarted: some output was lost while disconnected.'
          : 'some output was lost while disconnected',
        'warn',
      );
      if (conversation.threadId) {
        conversation.openThread(conversation.threadId, $('thread-title').textContent);
      }
    },
    onEvent(event) {
      if (!state.provider) setProvider(providerOf(event), conversation);
      conversation.onEvent(event);
    },
  });
  state.connection = connection;
  conversation = new Conversation(connection, {
    onThreadOpened(id) {
      localStorage.setItem(`zv.thread.${agentId}`, id);
      selectPane('chat-pane');
    },
    onTurnCompleted() {
      conversation.listThreads().catch(() => {});
      // What the turn changed in the repository shows in Changes.
      files.changes();
    },
    onThreadsChanged() {
      conversation.listThreads().catch(() => {});
    },
  });
  files = new Files(connection, `zv.path.${agentId}`);

  // No answer at all: the agent cannot open what we send (or is not there).
  setTimeout(() => {
    if (!keyVerified && state.connection === connection) {
      banner(
        'No answer from the agent yet: it may be offline, or the pairing key may be wrong.',
        'warn',
      );
    }
  }, NO_ANSWER_MS);

  $('new-thread').onclick = () => conversation.newThread().catch((e) => banner(e.message));
  $('refresh-threads').onclick = () => conversation.listThreads().catch((e) => banner(e.message));
  $('composer').onsubmit = (e) => {
    e.preventDefault();
    const text = $('prompt').value;
    if (text.trim() === '') return;
    $('prompt').value = '';
    conversation.send(text);
  };
  $('prompt').onkeydown = (e) => {
    if (e.key === 'Enter' && !e.shiftKey && !e.isComposing) {
      e.preventDefault();
      $('composer').requestSubmit();
    }
  };
  $('interrupt').onclick = () => conversation.interrupt();
  document.onkeydown = (e) => {
    if (e.key === 'Escape' && !$('console-view').hidden) conversation.interrupt();
  };
  $('show-qr').onclick = () => {
    generate(connectUrl(pairing)).toCanvas($('qr'), {
      on: [0, 0, 0, 255],
      off: [255, 255, 255, 255],
    });
    $('qr-dialog').showModal();
  };
  await connection.start();
}

function selectPane(id) {
  for (const pane of ['threads-pane', 'chat-pane', 'files-pane']) {
    $(pane).classList.toggle('active', pane === id);
  }
  for (const b of $('tabs').querySelectorAll('button')) {
    if (b.dataset.pane === id) b.setAttribute('aria-current', 'true');
    else b.removeAttribute('aria-current');
  }
}

// ----- start -----

async function route() {
  const wanted = new URLSearchParams(location.search).get('agent');
  if (location.pathname === '/device') return showDevice();
  if (location.pathname === '/account') return openAccount();
  if (wanted && pairingFor(wanted)) {
    try {
      state.agents = (await api.agents()).agents;
    } catch {
      // Shown through the console's own connection state.
    }
    return openConsole(wanted);
  }
  return showAgents();
}

function openAccount() {
  state.connection?.close();
  state.connection = null;
  show('account-view');
  $('agent-title').textContent = '';
  return showAccount(showSignIn).catch((error) => banner(error.message));
}

async function start() {
  const paired = takePairingFromAddress();
  const signinCode = takeSigninCode();
  for (const b of $('tabs').querySelectorAll('button'))
    b.onclick = () => selectPane(b.dataset.pane);
  $('show-agents').onclick = () => {
    state.connection?.close();
    state.connection = null;
    history.replaceState(null, '', '/');
    showAgents();
  };
  $('show-account').onclick = () => {
    history.replaceState(null, '', '/account');
    openAccount();
  };
  $('sign-out').onclick = async () => {
    await api.signOut().catch(() => {});
    state.connection?.close();
    state.user = null;
    showSignIn();
  };
  $('enable-notify').onclick = async () => {
    await Notification.requestPermission();
    $('enable-notify').hidden = Notification.permission !== 'default';
  };
  if (signinCode !== null) {
    try {
      await signInWithCode(signinCode, show);
    } catch (error) {
      showSignIn();
      $('signin-error').hidden = false;
      $('signin-error').textContent =
        error.status === 401
          ? 'That sign-in link is unknown, used or expired: ask zv-relay for a new one.'
          : error.message;
      return undefined;
    }
  }
  try {
    state.user = (await api.session()).user;
  } catch (error) {
    if (error.status !== 401) banner(error.message);
    if (paired) banner('Paired with the agent: sign in to open it.', 'info');
    return showSignIn();
  }
  return route();
}

start();
