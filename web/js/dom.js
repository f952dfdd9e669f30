// DOM building without HTML strings: every text given here ends up as a text node.

import DOMPurify from '/node_modules/dompurify/dist/purify.es.mjs';
import { Marked } from '/node_modules/marked/lib/marked.esm.js';
import { imageAsLink } from './markdown_images.js';

/** An element with attributes (strings; `class` included) and children (nodes or texts). */
export function el(tag, attributes = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attributes)) {
    if (value !== undefined && value !== null && value !== false) node.setAttribute(name, value);
  }
  for (const child of children) {
    if (child === null || child === undefined) continue;
    node.append(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  return node;
}

export const $ = (id) => document.getElementById(id);

/** Replaces the children of `node` with `children`. */
export function fill(node, ...children) {
  node.replaceChildren(...children.filter((c) => c !== null && c !== undefined));
}

const ESCAPES = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };
const escapeHtml = (text) => text.replace(/[&<>"']/g, (c) => ESCAPES[c]);

/** Markdown whose raw HTML is shown as the text it is, not as markup. */
const marked = new Marked({
  gfm: true,
  breaks: true,
  renderer: { html: (token) => escapeHtml(token.text), image: imageAsLink },
});

// Links in conversation text open in a tab of their own, without the console as opener.
DOMPurify.addHook('afterSanitizeAttributes', (node) => {
  if (node.tagName === 'A' && node.hasAttribute('href')) {
    node.setAttribute('target', '_blank');
    node.setAttribute('rel', 'noopener noreferrer');
  }
});

/**
 * Markdown from untrusted text as a sanitized fragment: the HTML that marked produces goes
 * through DOMPurify as well and comes back as nodes, never through innerHTML of ours.
 */
export function markdown(text) {
  const html = marked.parse(text, { async: false });
  return DOMPurify.sanitize(html, {
    RETURN_DOM_FRAGMENT: true,
    FORBID_TAGS: ['style', 'form', 'input', 'button', 'textarea', 'select', 'img'],
  });
}
