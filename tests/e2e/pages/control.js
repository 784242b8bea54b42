// Lets an end-to-end test run script in this page: the page asks its test
// server for work, runs each piece as the body of an async function, and
// posts the value or the error's message back.
(() => {
  const server = window.TIVAX_TEST_SERVER || location.origin;
  const AsyncFunction = Object.getPrototypeOf(async function () {}).constructor;

  const post = (reply) =>
    fetch(server + '/control/result', { method: 'POST', headers: { 'Content-Type': 'text/plain' }, body: JSON.stringify(reply) });

  async function run(command) {
    let reply;
    try {
      const value = await new AsyncFunction(command.code)();
      reply = { id: command.id, ok: true, value: value === undefined ? null : value };
    } catch (error) {
      reply = { id: command.id, ok: false, message: String(error && error.message !== undefined ? error.message : error) };
    }
    try { await post(reply); } catch (error) { /* the test times out and says so */ }
  }

  // The server hands work only to the page that announced itself last.
  const id = Math.random().toString(36).slice(2) + Date.now().toString(36);

  async function serve() {
    let first = true;
    let received = 0;
    for (;;) {
      const query = '?id=' + id + '&got=' + received + (first ? '&href=' + encodeURIComponent(location.href) : '');
      // The server holds a poll for up to 5 s. A poll can also be left
      // unsettled for good (WebKit stops the page's loads when a navigation
      // starts, even one that is then cancelled), so it is given up after
      // 8 s; `got` tells the server which work arrived, so that work it
      // handed to a poll given up is handed out again.
      const abandon = new AbortController();
      const timer = setTimeout(() => abandon.abort(), 8000);
      let response;
      try {
        response = await fetch(server + '/control/next' + query, { cache: 'no-store', signal: abandon.signal });
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 250));
        continue;
      }
      finally {
        clearTimeout(timer);
      }
      first = false;
      if (response.status !== 200) continue;
      let command;
      try {
        command = await response.json();
      } catch (error) {
        continue;
      }
      received = command.id;
      run(command);
    }
  }

  // A page asks for work once its module bundle (assets/index-x.js) has
  // settled. WebKit can be left running script for good in the web process
  // of a document that goes away (navigated, reloaded, its frame removed)
  // while its modules are still loading, and then no page there answers
  // again; a test that drives a page never leaves it in that state.
  const bundled = () => new Promise((resolve) => {
    const bundle = document.querySelector('script[type="module"][src$="/assets/index-x.js"]');
    if (!bundle) { resolve(); return; }
    bundle.addEventListener('error', resolve);  // one that cannot load settles too
    const check = () => { if (window.TIVAX_TEST_BUNDLE !== undefined) resolve(); else setTimeout(check, 20); };
    check();
  });
  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => bundled().then(serve));
  } else {
    bundled().then(serve);
  }
})();
