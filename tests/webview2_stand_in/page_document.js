// One document of the page, for the Wine window's tests: runs the script the
// window added at document creation (its file is the first argument) in a
// context of its own, with window.chrome.webview played through JSON lines.
//   stdin:  {"call": NAME, "args": [...]}   calls window.tivax[NAME](...args)
//           {"message": DATA}               the window posted DATA here
//   stdout: {"post": TEXT}                  the page posted TEXT
//           {"call": NAME, "ok": ..., "value"|"message": ...}   a call settled
const fs = require('fs');
const readline = require('readline');
const vm = require('vm');
const { webcrypto } = require('crypto');

const say = (line) => process.stdout.write(JSON.stringify(line) + '\n');
const listeners = [];
const page = {
  crypto: webcrypto,
  chrome: {
    webview: {
      addEventListener: (type, listener) => { if (type === 'message') listeners.push(listener); },
      postMessage: (text) => say({ post: text }),
    },
  },
};
page.window = page;
page.top = page;
vm.createContext(page);
vm.runInContext(fs.readFileSync(process.argv[2], 'utf8'), page);

readline.createInterface({ input: process.stdin }).on('line', (line) => {
  const input = JSON.parse(line);
  if ('message' in input) {
    for (const listener of listeners) listener({ data: input.message });
    return;
  }
  page.window.tivax[input.call](...(input.args || [])).then(
    (value) => say({ call: input.call, ok: true, value }),
    (error) => say({ call: input.call, ok: false, message: String(error && error.message) }));
});
