// The pairing key of each agent lives in this browser's local storage; the connect URL's
// query brings it once and is then removed from the address bar.

const STORE = 'zv.pairings';

function all() {
  try {
    return JSON.parse(localStorage.getItem(STORE) ?? '{}') ?? {};
  } catch {
    return {};
  }
}

/** {agentId, pairingKey, machineId} stored for `agentId`, or null. */
export function pairingFor(agentId) {
  const p = all()[agentId];
  return p && typeof p.pairingKey === 'string' ? { agentId, ...p } : null;
}

export function savePairing({ agentId, pairingKey, machineId }) {
  const pairings = all();
  pairings[agentId] = { pairingKey, machineId: machineId ?? null };
  localStorage.setItem(STORE, JSON.stringify(pairings));
}

/**
 * Takes a pairing from the address bar's query ("agentId", "pairingKey", "machineId",
 * "autoConnect"), stores it and rewrites the address to "/?agent=<id>" at once so that the key
 * stays out of the history. Returns {agentId, autoConnect} or null when the query has none.
 */
export function takePairingFromAddress() {
  const query = new URLSearchParams(location.search);
  const agentId = query.get('agentId');
  const pairingKey = query.get('pairingKey');
  if (!agentId || pairingKey === null) return null;
  savePairing({ agentId, pairingKey, machineId: query.get('machineId') });
  history.replaceState(null, '', `/?agent=${encodeURIComponent(agentId)}`);
  return { agentId, autoConnect: query.get('autoConnect') === '1' };
}

/** The connect URL of a stored pairing, as the agent prints it. */
export function connectUrl(pairing) {
  const url = new URL('/', location.origin);
  url.searchParams.set('agentId', pairing.agentId);
  url.searchParams.set('pairingKey', pairing.pairingKey);
  url.searchParams.set('scope', 'user');
  url.searchParams.set('machineId', pairing.machineId ?? '');
  url.searchParams.set('autoConnect', '1');
  return url.toString();
}
