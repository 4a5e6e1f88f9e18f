// Test harness for the launcher's page: serves the page tree over loopback HTTP,
// opens it in Debian's Chromium with a scripted stand-in for the back end
// (window.launcher), and runs small stand-in services for the page's own requests.
//
// The page tree is the one the build produces (VARNOK_PAGE_ROOT, <build>/page with
// the generated config.js); without it the harness copies frontend/dist into a
// temporary folder and writes a development config.js there itself.

import { chromium } from "playwright-core";
import { spawn } from "node:child_process";
import fs from "node:fs";
import http from "node:http";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "..", "..");
export const artifactsDir = path.join(repoRoot, "artifacts", "page");

// The page's development service address; the harness points it at its own stand-ins.
export const DEV_API_BASE = "http://127.0.0.1:8080";

const DEV_CONFIG = `const IS_PROD = false;
const API_BASE_URL = IS_PROD ? "https://api.varnok.ru" : "${DEV_API_BASE}";
const SITE_URL = "https://varnok.ru";
const DONATE_URL = "https://varnok.ru/donate";
const SUPPORT_EMAIL = "support@varnok.ru";
const SOCIAL_LINKS = {
    discord: "https://discord.gg/varnok",
    vk: "https://vk.com/varnok",
    telegram: "https://t.me/varnok",
};
`;

let cachedRoot = null;

// The page root the tests serve.
export function pageRoot() {
    if (cachedRoot) {
        return cachedRoot;
    }
    const fromEnv = process.env.VARNOK_PAGE_ROOT;
    if (fromEnv) {
        if (!fs.existsSync(path.join(fromEnv, "index.html")) || !fs.existsSync(path.join(fromEnv, "src", "js", "config.js"))) {
            throw new Error(`VARNOK_PAGE_ROOT=${fromEnv} holds no page tree with index.html and src/js/config.js`);
        }
        cachedRoot = fromEnv;
        return cachedRoot;
    }
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "varnok-page-"));
    fs.cpSync(path.join(repoRoot, "frontend", "dist"), dir, { recursive: true });
    fs.writeFileSync(path.join(dir, "src", "js", "config.js"), DEV_CONFIG);
    process.on("exit", () => fs.rmSync(dir, { recursive: true, force: true }));
    cachedRoot = dir;
    return cachedRoot;
}

const MIME = {
    ".html": "text/html; charset=utf-8",
    ".js": "text/javascript; charset=utf-8",
    ".css": "text/css; charset=utf-8",
    ".png": "image/png",
    ".ttf": "font/ttf",
    ".svg": "image/svg+xml",
    ".json": "application/json",
};

function listen(server) {
    return new Promise((resolve, reject) => {
        server.once("error", reject);
        server.listen(0, "127.0.0.1", () => resolve(`http://127.0.0.1:${server.address().port}`));
    });
}

function closeServer(server) {
    return new Promise((resolve) => {
        server.closeAllConnections?.();
        server.close(() => resolve());
    });
}

function replaceAll(text, from, to, what) {
    if (!text.includes(from)) {
        throw new Error(`cannot find ${what} in the served page`);
    }
    return text.replaceAll(from, to);
}

// Serves the page tree. apiBase replaces the development service address in
// config.js; runStartup=false leaves out the page's closing startup() call so a test
// sees the markup's own first state.
async function servePage({ apiBase, runStartup }) {
    const root = pageRoot();
    const server = http.createServer((req, res) => {
        const urlPath = decodeURIComponent(new URL(req.url, "http://x").pathname);
        const file = path.normalize(path.join(root, urlPath === "/" ? "index.html" : urlPath));
        if (!file.startsWith(root + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
            res.writeHead(404).end();
            return;
        }
        let body = fs.readFileSync(file);
        const rel = path.relative(root, file).split(path.sep).join("/");
        try {
            if (rel === "src/js/config.js" && apiBase) {
                body = replaceAll(body.toString("utf8"), `"${DEV_API_BASE}"`, JSON.stringify(apiBase), "the development service address");
            }
            if (rel === "index.html" && !runStartup) {
                body = replaceAll(body.toString("utf8"), "<script>startup();</script>", "<script>/* startup() left out by the test */</script>", "the startup() call");
            }
        } catch (err) {
            res.writeHead(500).end(String(err));
            return;
        }
        res.writeHead(200, { "Content-Type": MIME[path.extname(file)] || "application/octet-stream", "Cache-Control": "no-store" });
        res.end(body);
    });
    const url = await listen(server);
    return { url, close: () => closeServer(server) };
}

// Chromium, headless, with nothing of its own reaching the network.
export async function launchBrowser() {
    return chromium.launch({
        executablePath: "/usr/bin/chromium",
        headless: true,
        args: [
            "--headless",
            "--no-sandbox",
            "--disable-gpu",
            "--disable-quic",
            "--no-first-run",
            "--disable-background-networking",
            "--disable-component-update",
            "--disable-sync",
        ],
    });
}

// The scripted back end, run in the page before its own scripts. `ops` maps an
// operation name to {resolve: value}, {reject: "text"}, {pending: true} or
// {deferred: true} (held until the test calls window.__settle(op, {resolve} or
// {reject})); an operation not listed resolves with undefined. The plans stay
// changeable in window.__ops. Calls, opened addresses and subscriptions are
// recorded in window.__launcher for the test to read.
function fakeLauncher(ops) {
    const record = { calls: [], opened: [], listeners: {}, deferred: {} };
    window.__launcher = record;
    window.__ops = ops;
    // Every notification's text as it appears: a note lives only three seconds,
    // which a loaded machine can spend between two steps of a test.
    window.__notes = [];
    new MutationObserver((changes) => {
        for (const change of changes) {
            for (const node of change.addedNodes) {
                if (node.id === "custom-notification") {
                    window.__notes.push(node.textContent);
                }
            }
        }
    }).observe(document, { childList: true, subtree: true });
    // Settles the oldest held call of `op`; false when none is held.
    window.__settle = (op, outcome) => {
        const held = (record.deferred[op] || []).shift();
        if (!held) {
            return false;
        }
        if ("reject" in outcome) {
            held.reject(new Error(outcome.reject));
        } else {
            held.resolve(outcome.resolve);
        }
        return true;
    };
    window.launcher = {
        app: new Proxy({}, {
            get(_, op) {
                if (typeof op !== "string" || op === "then") {
                    return undefined;
                }
                return (...args) => {
                    record.calls.push({ op, args });
                    const plan = window.__ops[op];
                    if (plan && plan.pending) {
                        return new Promise(() => {});
                    }
                    if (plan && plan.deferred) {
                        return new Promise((resolve, reject) => {
                            (record.deferred[op] ||= []).push({ resolve, reject });
                        });
                    }
                    if (plan && "reject" in plan) {
                        return Promise.reject(new Error(plan.reject));
                    }
                    return Promise.resolve(plan ? plan.resolve : undefined);
                };
            },
        }),
        on(eventName, callback) {
            (record.listeners[eventName] ||= []).push(callback);
        },
        openURL(url) {
            record.opened.push(url);
        },
        moveWindow() {
            record.moves = (record.moves || 0) + 1;
        },
    };
    // Delivers a back-end event to the page's listeners.
    window.__emit = (eventName, payload) => {
        for (const callback of record.listeners[eventName] || []) {
            callback(payload);
        }
    };
}

// Opens the page in a fresh context (own local storage) and returns
// { page, context, errors, calls(), opened() }. Options:
//   ops        scripted back-end results (see fakeLauncher)
//   apiBase    address of the stand-in service the page's requests go to
//   runStartup false to load the page without its startup() call
//   storage    local-storage entries present before the page loads
//   init       a function run in the page before its own scripts (a test's own probes)
export async function openPage(t, browser, { ops = {}, apiBase, runStartup = true, storage = {}, init } = {}) {
    const served = await servePage({ apiBase, runStartup });
    const context = await browser.newContext({ viewport: { width: 1000, height: 700 }, deviceScaleFactor: 1 });
    t.after(async () => {
        await context.close();
        await served.close();
    });
    await context.addInitScript(fakeLauncher, ops);
    if (Object.keys(storage).length) {
        await context.addInitScript((entries) => {
            for (const [k, v] of Object.entries(entries)) {
                localStorage.setItem(k, v);
            }
        }, storage);
    }
    if (init) {
        await context.addInitScript(init);
    }
    const page = await context.newPage();
    const errors = [];
    const consoleLines = [];
    page.on("pageerror", (err) => errors.push(err.message));
    page.on("console", (msg) => consoleLines.push(msg.text()));
    await page.goto(served.url + "/index.html", { waitUntil: "load" });
    await page.evaluate(() => document.fonts.ready);
    return {
        page,
        context,
        errors,
        consoleLines,
        url: served.url,
        calls: () => page.evaluate(() => window.__launcher.calls),
        opened: () => page.evaluate(() => window.__launcher.opened),
    };
}

// A stand-in service on a free loopback port. `handler(req, res, body)` answers
// each request; the server adds the CORS headers the page's origin needs and
// records every request (method, path, headers, body).
export async function startStub(t, handler) {
    const requests = [];
    const server = http.createServer((req, res) => {
        const chunks = [];
        req.on("data", (c) => chunks.push(c));
        req.on("end", () => {
            res.setHeader("Access-Control-Allow-Origin", "*");
            res.setHeader("Access-Control-Allow-Headers", "Authorization, Content-Type, Accept");
            res.setHeader("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
            if (req.method === "OPTIONS") {
                res.writeHead(204).end();
                return;
            }
            const body = Buffer.concat(chunks).toString("utf8");
            requests.push({ method: req.method, path: req.url, headers: req.headers, body });
            handler(req, res, body);
        });
    });
    const url = await listen(server);
    // The requests to `route` once `count` of them have come, or those there are after ten seconds.
    const arrived = async (route, count = 1) => {
        const to = () => requests.filter((r) => r.path === route);
        for (const deadline = Date.now() + 10000; to().length < count && Date.now() < deadline;) {
            await new Promise((later) => setTimeout(later, 50));
        }
        return to();
    };
    const stub = { url, requests, arrived, close: () => closeServer(server) };
    t.after(() => stub.close());
    return stub;
}

// A loopback address where nothing listens: a port taken and released again.
export async function deadAddress() {
    const server = http.createServer();
    const url = await listen(server);
    await closeServer(server);
    return url;
}

export function sendJSON(res, status, value) {
    res.writeHead(status, { "Content-Type": "application/json" });
    res.end(typeof value === "string" ? value : JSON.stringify(value));
}

// Waits until no finite animation or transition runs in the page (the bar's fill slides
// for 0.2 s after every change of its width) and a frame has been drawn since, so that a
// screenshot shows the view as it stays.
export async function settled(page) {
    await page.evaluate(async () => {
        const running = () => document.getAnimations().filter((a) => a.playState === "running"
            && a.effect && a.effect.getComputedTiming().endTime !== Infinity);
        for (let now = running(); now.length > 0; now = running()) {
            await Promise.all(now.map((a) => a.finished.catch(() => {})));
        }
        await new Promise((drawn) => requestAnimationFrame(() => requestAnimationFrame(drawn)));
    });
}

// Saves a screenshot of the page, once it has settled, under artifacts/page/ and returns
// its path.
export async function screenshot(page, name) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const file = path.join(artifactsDir, name + ".png");
    await settled(page);
    await page.screenshot({ path: file });
    return file;
}

// A handler for startStub from a table: "METHOD /path" -> [status, body] or a
// function (req, res, body). Unlisted requests get 404.
export function routes(table) {
    return (req, res, body) => {
        const route = table[`${req.method} ${req.url}`];
        if (typeof route === "function") {
            route(req, res, body);
        } else if (route) {
            sendJSON(res, route[0], route[1]);
        } else {
            sendJSON(res, 404, { error: "not found" });
        }
    };
}

// The transient notification's text, or null when none is on screen.
export function notification(page) {
    return page.evaluate(() => document.getElementById("custom-notification")?.textContent ?? null);
}

// How many notifications the page has shown so far.
export function notesShown(page) {
    return page.evaluate(() => window.__notes.length);
}

// The text of the notification shown after the first `since` ones, waiting for it
// to appear; read from the record, so its three-second life cannot run out first.
export async function nextNotification(page, since) {
    await page.waitForFunction((n) => window.__notes.length > n, since);
    return page.evaluate((n) => window.__notes[n], since);
}

// Waits until the scripted back end has seen at least `count` calls of `op`.
export async function waitForCalls(page, op, count = 1) {
    await page.waitForFunction(([name, n]) => window.__launcher.calls.filter((c) => c.op === name).length >= n, [op, count]);
}

// The play button and the status line as the player sees them.
export function playState(page) {
    return page.evaluate(() => {
        const button = document.getElementById("play-button");
        const image = /([\w-]+\.png)/.exec(button.style.backgroundImage);
        return {
            shown: getComputedStyle(button).display !== "none",
            image: image ? image[1] : null,
            veiled: button.classList.contains("inactive"),
            clickable: button.onclick === window.launchGame && getComputedStyle(button).pointerEvents !== "none",
            status: document.getElementById("update-status-text").textContent,
        };
    });
}

// What the play button shows in each of its states.
export const READY = { shown: true, image: "btn-play.png", veiled: false, clickable: true };
export const CHECKING = { shown: true, image: "btn-play.png", veiled: true, clickable: false };
export const FAILED = { shown: true, image: "btn-checking.png", veiled: true, clickable: false };

// The local service: VARNOK_DEVSERVICE names its executable (ctest sets it), else the
// one in build/. `devserviceMissing` is a skip reason when there is none.
export const DEVSERVICE = process.env.VARNOK_DEVSERVICE || path.join(repoRoot, "build", "devservice", "devservice");
export const devserviceMissing = fs.existsSync(DEVSERVICE) ? false : `the local service is not built (${DEVSERVICE})`;

// Starts the local service on free ports with a fresh data folder; resolves with
// { url, stop } once it says where it listens. `url` is its plain HTTP listener,
// where the page's requests and the admin endpoints are.
export function startDevservice() {
    const dataDir = fs.mkdtempSync(path.join(os.tmpdir(), "varnok-devservice-"));
    const child = spawn(DEVSERVICE, ["--data-dir", dataDir, "--http-port", "0", "--https-port", "0"], { stdio: ["ignore", "pipe", "pipe"] });
    const stop = () => {
        child.kill();
        fs.rmSync(dataDir, { recursive: true, force: true });
    };
    return new Promise((resolve, reject) => {
        let out = "";
        let err = "";
        child.stdout.on("data", (chunk) => {
            out += chunk;
            const m = /listening https=\d+ http=(\d+)/.exec(out);
            if (m) {
                resolve({ url: `http://127.0.0.1:${m[1]}`, stop });
            }
        });
        child.stderr.on("data", (chunk) => { err += chunk; });
        child.on("exit", (code) => reject(new Error(`devservice ended (${code}) before listening: ${err}`)));
    });
}
