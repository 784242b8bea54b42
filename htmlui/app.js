// Calls the shell's operations from each row and shows what came back.
'use strict';

const bridge = document.getElementById('bridge');

function argumentsOf(row) {
  const id = row.dataset.argument;
  if (!id) return [];
  const text = document.getElementById(id).value;
  try { return [JSON.parse(text)]; } catch (error) { return [text]; }
}

function show(cell, kind, text) {
  cell.className = 'result ' + kind;
  cell.textContent = text;
}

async function call(row) {
  const name = row.dataset.op;
  const cell = row.querySelector('.result');
  if (!window.tivax) {
    show(cell, 'error', 'No bridge: this page is not shown by Tivax');
    return;
  }
  show(cell, 'busy', '…');
  try {
    const value = await window.tivax[name](...argumentsOf(row));
    const text = JSON.stringify(value);
    // A stored token is a secret: say that one is there, never what it is.
    if (name === 'py_get_token' && value !== null) show(cell, 'ok', `a value is stored (${text.length} characters of JSON)`);
    else show(cell, 'ok', text);
  } catch (error) {
    show(cell, 'error', 'Error: ' + (error && error.message !== undefined ? error.message : String(error)));
  }
}

const rows = [...document.querySelectorAll('tr[data-op]')];
for (const row of rows) row.querySelector('button').addEventListener('click', () => call(row));

if (window.tivax) {
  bridge.textContent = 'Bridge ready: ' + Object.keys(window.tivax).length + ' operations';
  bridge.className = 'status ok';
  for (const row of rows.filter((row) => row.hasAttribute('data-at-load'))) call(row);
} else {
  bridge.textContent = 'No bridge: open this page in Tivax';
  bridge.className = 'status missing';
}
