// Directory browsing, file reading, the changed files of a git repository, diffs and commits.

import { $, el, fill } from './dom.js';

const parentOf = (path) => {
  const trimmed = path.replace(/\/+$/, '');
  const at = trimmed.lastIndexOf('/');
  return at <= 0 ? '/' : trimmed.slice(0, at);
};

/** Diff lines as rows of [old number, new number, kind, text], parsed by diff2html. */
export function parseDiff(text) {
  return globalThis.Diff2Html.parse(text).map((file) => ({
    name: file.newName === '/dev/null' ? file.oldName : file.newName,
    added: file.addedLines,
    deleted: file.deletedLines,
    blocks: file.blocks.map((block) => ({
      header: block.header,
      lines: block.lines.map((line) => ({
        kind: line.type === 'insert' ? 'add' : line.type === 'delete' ? 'del' : 'ctx',
        oldNumber: line.oldNumber ?? '',
        newNumber: line.newNumber ?? '',
        text: line.content.slice(1),
      })),
    })),
  }));
}

export function unifiedTable(block) {
  return el(
    'table',
    { class: 'diff-table unified' },
    el(
      'tbody',
      {},
      el('tr', { class: 'hunk' }, el('td', { colspan: '3' }, block.header)),
      ...block.lines.map((l) =>
        el(
          'tr',
          { class: l.kind },
          el('td', { class: 'num' }, String(l.oldNumber)),
          el('td', { class: 'num' }, String(l.newNumber)),
          el(
            'td',
            { class: 'code' },
            (l.kind === 'add' ? '+' : l.kind === 'del' ? '-' : ' ') + l.text,
          ),
        ),
      ),
    ),
  );
}

/** Old and new sides next to each other: deletions and insertions of one run share rows. */
function sideBySideTable(block) {
  const rows = [el('tr', { class: 'hunk' }, el('td', { colspan: '4' }, block.header))];
  const cell = (l, side) =>
    l
      ? [
          el('td', { class: `num ${l.kind}` }, String(side === 'old' ? l.oldNumber : l.newNumber)),
          el('td', { class: `code ${l.kind}` }, l.text),
        ]
      : [el('td', { class: 'num empty' }), el('td', { class: 'code empty' })];
  let i = 0;
  const lines = block.lines;
  while (i < lines.length) {
    if (lines[i].kind === 'ctx') {
      rows.push(el('tr', {}, ...cell(lines[i], 'old'), ...cell(lines[i], 'new')));
      i += 1;
      continue;
    }
    const dels = [];
    const adds = [];
    while (i < lines.length && lines[i].kind === 'del') dels.push(lines[i++]);
    while (i < lines.length && lines[i].kind === 'add') adds.push(lines[i++]);
    for (let k = 0; k < Math.max(dels.length, adds.length); k += 1) {
      rows.push(el('tr', {}, ...cell(dels[k], 'old'), ...cell(adds[k], 'new')));
    }
  }
  return el('table', { class: 'diff-table side' }, el('tbody', {}, ...rows));
}

export class Files {
  constructor(connection, storageKey) {
    this.connection = connection;
    this.storageKey = storageKey;
    this.path = localStorage.getItem(storageKey) || '';
    this.lastDiff = null;
    $('side-by-side').checked = localStorage.getItem('zv.sideBySide') === '1';
    $('side-by-side').onchange = () => {
      localStorage.setItem('zv.sideBySide', $('side-by-side').checked ? '1' : '0');
      if (this.lastDiff) this.renderDiff(this.lastDiff);
    };
    $('path-form').onsubmit = (e) => {
      e.preventDefault();
      this.list($('path').value);
    };
    $('path-up').onclick = () => this.list(parentOf(this.path || '/'));
    $('refresh-changes').onclick = () => this.changes();
    $('commit-form').onsubmit = (e) => {
      e.preventDefault();
      this.commit($('commit-message').value);
    };
  }

  async list(path) {
    try {
      const result = await this.connection.request('fs/list', { path });
      this.path = result.path;
      localStorage.setItem(this.storageKey, this.path);
      $('path').value = result.path;
      fill(
        $('entries'),
        ...result.entries.map((entry) => {
          const button = el(
            'button',
            { type: 'button', class: entry.type, 'data-path': entry.path },
            entry.type === 'dir' ? `${entry.name}/` : entry.name,
          );
          button.onclick = () =>
            entry.type === 'dir' ? this.list(entry.path) : this.read(entry.path);
          return el(
            'li',
            {},
            button,
            entry.type === 'dir' ? null : el('span', { class: 'size' }, `${entry.size} B`),
          );
        }),
      );
      this.changes();
    } catch (error) {
      fill($('entries'), el('li', { class: 'error' }, error.message));
    }
  }

  async read(path) {
    $('file-view').hidden = false;
    $('file-name').textContent = path;
    try {
      const result = await this.connection.request('fs/read', { path });
      $('file-content').textContent = result.content;
      $('file-note').textContent = result.truncated
        ? `Truncated: showing the start of ${result.size} bytes`
        : `${result.size} bytes`;
    } catch (error) {
      $('file-content').textContent = '';
      $('file-note').textContent = error.message;
    }
  }

  async changes() {
    if (!this.path) return;
    try {
      const [changed, stat] = await Promise.all([
        this.connection.request('fs/git/changed', { path: this.path }),
        this.connection.request('fs/git/diffstat', { path: this.path }),
      ]);
      const counts = new Map();
      for (const text of [stat.numstat, stat.numstat_cached]) {
        for (const line of String(text ?? '').split('\n')) {
          const [added, deleted, ...name] = line.split('\t');
          if (name.length === 0) continue;
          const c = counts.get(name.join('\t')) ?? { added: 0, deleted: 0 };
          c.added += Number(added) || 0;
          c.deleted += Number(deleted) || 0;
          counts.set(name.join('\t'), c);
        }
      }
      $('git-note').textContent = `Repository ${changed.repo}: ${changed.entries.length} changed`;
      fill(
        $('changes'),
        ...changed.entries.map((entry) => {
          const c = counts.get(entry.rel);
          const button = el(
            'button',
            { type: 'button', 'data-path': entry.path },
            el('span', { class: 'status' }, entry.status),
            ` ${entry.rel}`,
            entry.old_rel ? ` (from ${entry.old_rel})` : null,
          );
          button.onclick = () => this.diff(entry.path);
          return el(
            'li',
            {},
            button,
            c
              ? el(
                  'span',
                  { class: 'counts' },
                  el('span', { class: 'add' }, `+${c.added}`),
                  ' ',
                  el('span', { class: 'del' }, `-${c.deleted}`),
                )
              : null,
          );
        }),
      );
    } catch (error) {
      $('git-note').textContent = /not a git repository/i.test(error.message)
        ? 'This folder is not in a git repository.'
        : error.message;
      fill($('changes'));
    }
  }

  async diff(path) {
    $('diff-view').hidden = false;
    $('diff-name').textContent = path;
    try {
      const result = await this.connection.request('fs/diff', { path });
      this.lastDiff = result;
      this.renderDiff(result);
    } catch (error) {
      fill($('diff'), el('p', { class: 'error' }, error.message));
    }
  }

  renderDiff(result) {
    if (result.diff.trim() === '') {
      fill(
        $('diff'),
        el(
          'p',
          { class: 'note' },
          result.untracked ? 'New file, not yet tracked by git.' : 'No changes.',
        ),
      );
      return;
    }
    const table = $('side-by-side').checked ? sideBySideTable : unifiedTable;
    fill(
      $('diff'),
      ...parseDiff(result.diff).flatMap((file) => [
        el(
          'div',
          { class: 'diff-file' },
          file.name,
          ' ',
          el('span', { class: 'add' }, `+${file.added}`),
          ' ',
          el('span', { class: 'del' }, `-${file.deleted}`),
        ),
        ...file.blocks.map(table),
      ]),
    );
  }

  async commit(message) {
    if (!this.path) return;
    $('commit-result').textContent = 'Committing…';
    try {
      await this.connection.request('fs/git/stage', { path: this.path });
      const result = await this.connection.request('fs/git/commit', { path: this.path, message });
      $('commit-result').textContent = result.stdout.trim() || 'Committed.';
      $('commit-message').value = '';
      $('diff-view').hidden = true;
      this.changes();
    } catch (error) {
      $('commit-result').textContent = error.message;
    }
  }
}
