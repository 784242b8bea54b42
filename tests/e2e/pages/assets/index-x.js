// Laid out like a bundler's build with an absolute base: a crossorigin module
// at /assets/ that imports a chunk, imports another one on demand, fetches a
// JSON file and starts a module worker.
import { state } from './chunk-x.js';

try {
  const lazy = await import('/assets/lazy-x.js');
  const data = await (await fetch('/assets/data-x.json')).json();
  const worker = new Worker(new URL('./worker-x.js', import.meta.url), { type: 'module' });
  const fromWorker = await new Promise((resolve, reject) => {
    worker.onmessage = (event) => resolve(event.data);
    worker.onerror = (event) => reject(new Error('the worker failed: ' + (event.message || 'no message')));
  });
  window.TIVAX_TEST_BUNDLE = { module: state, lazy: lazy.value, json: data.value, worker: fromWorker };
} catch (error) {
  window.TIVAX_TEST_BUNDLE = { error: String(error && error.message || error) };
}
