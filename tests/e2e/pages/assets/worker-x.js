import { state } from './chunk-x.js';

postMessage('worker ' + state);
