// The relay's HTTP interface, with the console session cookie.

export class HttpError extends Error {
  constructor(status, message, body = null) {
    super(message);
    this.status = status;
    this.body = body;
  }
}

async function call(method, path, body) {
  const init = { method, credentials: 'same-origin', headers: {} };
  if (body !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  const response = await fetch(path, init);
  let json = null;
  try {
    json = await response.json();
  } catch {
    // A reply without a JSON body.
  }
  if (!response.ok) throw new HttpError(response.status, json?.error ?? response.statusText, json);
  return json;
}

export const session = () => call('GET', '/api/session');
/** With `replace`, a session this browser has is ended for the new one (else 409). */
export const signIn = (code, replace = false) =>
  call('POST', '/api/signin', replace ? { code, replace } : { code });
export const signOut = () => call('POST', '/api/signout', {});
export const agents = () => call('GET', '/api/agents');
export const approveDevice = (userCode) => call('POST', '/api/device/approve', { userCode });
export const recordProvider = (agentId, provider) =>
  call('POST', '/api/agents/provider', { agentId, provider });
export const ackNotifications = (ids) => call('POST', '/api/notifications/ack', { ids });
export const account = () => call('GET', '/api/account');
export const revokeSession = (id) => call('POST', '/api/sessions/revoke', { id });
export const revokeOtherSessions = () => call('POST', '/api/sessions/revoke', { others: true });
export const revokeToken = (id) => call('POST', '/api/tokens/revoke', { id });
export const removeAgent = (agentId) => call('POST', '/api/agents/remove', { agentId });
