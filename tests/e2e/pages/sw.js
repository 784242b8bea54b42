// A service worker that takes over its page at once and answers nothing
// itself, for pages that register one in development.
self.addEventListener('install', () => self.skipWaiting());
self.addEventListener('activate', (event) => event.waitUntil(self.clients.claim()));
self.addEventListener('fetch', () => {});
