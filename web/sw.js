// SPDX-License-Identifier: MIT
// The page's service worker: the page, its module and its WebAssembly kept
// in a cache of this version, so that the page opens and works with no
// network at all. web/build.sh writes the version in, derived from the files
// it ships, and the list of those files: a new build is a new worker, which
// the page offers to switch to.
const VERSION = "@VERSION@";
const CACHE = `velmo-${VERSION}`;
// What the page is made of, as web/build.sh ships it (written in there).
// The list is JSON with double quotes, so it stands in single ones here.
// prettier-ignore
const FILES = ["./", ...JSON.parse('@FILES@')];

self.addEventListener("install", (event) => {
    // Past the browser's own cache: the files of this version, not older ones.
    event.waitUntil(
        caches
            .open(CACHE)
            .then((cache) => cache.addAll(FILES.map((f) => new Request(f, { cache: "reload" })))),
    );
});

self.addEventListener("activate", (event) => {
    event.waitUntil(
        caches
            .keys()
            .then((keys) =>
                Promise.all(
                    keys
                        .filter((key) => key.startsWith("velmo-") && key !== CACHE)
                        .map((key) => caches.delete(key)),
                ),
            )
            // The page open at the first visit is kept too, so that it hears
            // of the next version.
            .then(() => self.clients.claim()),
    );
});

// The page asks for the switch once the user chose it: a transfer must not
// lose its page halfway.
self.addEventListener("message", (event) => {
    if (event.data?.type === "activate") self.skipWaiting();
    if (event.data?.type === "version") event.ports[0]?.postMessage({ VERSION });
});

self.addEventListener("fetch", (event) => {
    const request = event.request;
    if (request.method !== "GET" || new URL(request.url).origin !== self.location.origin) return;
    event.respondWith(
        (async () => {
            const cache = await caches.open(CACHE);
            const hit =
                (await cache.match(request, { ignoreSearch: true })) ??
                (request.mode === "navigate" ? await cache.match("./") : undefined);
            return hit ?? fetch(request);
        })(),
    );
});
