// The sandbox list, refreshed every second, each with a link to its live view.
'use strict';

function what(kind) {
  const d = kind && kind.detail ? kind.detail : {};
  if (kind && kind.type === 'app') return d.path || '';
  return [d.command || ''].concat(d.args || []).join(' ');
}

async function refresh() {
  const status = document.getElementById('status');
  let list;
  try {
    const res = await fetch('/box/list', { cache: 'no-store' });
    list = await res.json();
    status.textContent = '';
  } catch (e) {
    status.textContent = 'the daemon cannot be reached';
    status.className = 'unreachable';
    return;
  }
  const body = document.querySelector('#sandboxes tbody');
  body.replaceChildren();
  for (const s of list) {
    const row = document.createElement('tr');
    const link = document.createElement('a');
    link.href = '/box/' + encodeURIComponent(s.id) + '/view';
    link.textContent = s.id;
    const cells = [link, s.kind ? s.kind.type : '', what(s.kind), s.display || 'shared'];
    for (const c of cells) {
      const td = document.createElement('td');
      if (typeof c === 'string') td.textContent = c;
      else td.appendChild(c);
      row.appendChild(td);
    }
    body.appendChild(row);
  }
  document.getElementById('none').hidden = list.length > 0;
}

refresh();
setInterval(refresh, 1000);
