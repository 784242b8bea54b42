// Loaded the way a bundler's build loads its code: a crossorigin module
// script importing another module.
import { state } from './module-part.js';

window.TIVAX_TEST_MODULE = state;
