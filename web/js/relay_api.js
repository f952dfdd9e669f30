// The relay's HTTP interface, with the console session cookie.

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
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
  if (!response.ok) throw new HttpError(response.status, json?.error ?? response.statusText);
  return json;
}

export const session = () => call('GET', '/api/session');
export const signIn = (code) => call('POST', '/api/signin', { code });
export const signOut = () => call('POST', '/api/signout', {});
export const agents = () => call('GET', '/api/agents');
export const approveDevice = (userCode) => call('POST', '/api/device/approve', { userCode });
export const recordProvider = (agentId, provider) =>
  call('POST', '/api/agents/provider', { agentId, provider });
export const ackNotifications = (ids) => call('POST', '/api/notifications/ack', { ids });
