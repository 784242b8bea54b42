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
    for (;;) {
      const query = '?id=' + id + (first ? '&href=' + encodeURIComponent(location.href) : '');
      let response;
      try {
        response = await fetch(server + '/control/next' + query, { cache: 'no-store' });
      } catch (error) {
        await new Promise((resolve) => setTimeout(resolve, 250));
        continue;
      }
      first = false;
      if (response.status === 200) run(await response.json());
    }
  }

  serve();
})();
