// Images in rendered model output load nothing: a Markdown image becomes a link to where it
// points, so that no text the model writes makes the browser fetch from the relay (a sign-in
// link, the API, with the user's cookie) or from anywhere else. The page's policy allows
// images only from data: and blob: addresses, which the console itself may make.

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeHtml = (text) => String(text).replace(/[&<>"']/g, (c) => ESCAPES[c]);

/** marked's image renderer: "image: <alt>" as a link to the image's address. */
export function imageAsLink({ href, text }) {
  const label = `image: ${text || href || ''}`;
  if (!href) return escapeHtml(label);
  return `<a class="image-link" href="${escapeHtml(href)}">${escapeHtml(label)}</a>`;
}
