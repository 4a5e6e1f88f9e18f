// Patch-note cards: what the service serves (or fails to serve) becomes the column
// of cards on the right of the main view.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startStub, deadAddress, sendJSON, startDevservice, devserviceMissing } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FALLBACK_MESSAGE = "Бэкенд недоступен, используем дефолтные новости";
const picture = (n) => `url("src/assets/images/patch_bg_${n}.png")`;

// Opens the page against a stand-in service that answers the patch-note request
// with `answer(res, stubURL)`, waits for the cards and returns them with the page.
async function cardsServed(t, answer) {
    const stub = await startStub(t, (req, res) => {
        if (req.url === "/api/v1/patch-notes") {
            answer(res, stub.url);
        } else {
            res.writeHead(404).end();
        }
    });
    const opened = await openPage(t, browser, { apiBase: stub.url, runStartup: false });
    const cards = await readCards(opened.page);
    return { ...opened, stub, cards };
}

async function readCards(page) {
    await page.waitForFunction(() => document.getElementById("patch-notes-container").children.length > 0);
    return page.evaluate(() => [...document.getElementById("patch-notes-container").children].map((card) => {
        const r = card.getBoundingClientRect();
        return { image: card.style.backgroundImage, left: r.left, top: r.top, width: r.width, height: r.height };
    }));
}

// Clicks each card from the top and returns what each click opened.
async function clickEach(page, count) {
    const result = [];
    for (let i = 0; i < count; i++) {
        await page.evaluate(() => { window.__launcher.opened.length = 0; });
        await page.locator("#patch-notes-container > div").nth(i).click();
        result.push(await page.evaluate(() => window.__launcher.opened.slice()));
    }
    return result;
}

test("two served notes: the newer on top, built-in pictures by position, clicks open their pages", async (t) => {
    const { page, cards, stub } = await cardsServed(t, (res) => sendJSON(res, 200, [
        { version: "2.0", title: "Старое", desc: "a", url: "https://varnok.example/old" },
        { version: "2.1", title: "Новое", desc: "b", url: "https://varnok.example/new" },
    ]));
    assert.deepEqual(cards.map((c) => c.image), [picture(1), picture(2)]);
    assert.deepEqual(cards.map((c) => [c.left, c.top, c.width, c.height]), [[762, 148, 194, 99], [762, 253, 194, 99]]);
    assert.deepEqual(await clickEach(page, 2), [["https://varnok.example/new"], ["https://varnok.example/old"]]);
    assert.equal(stub.requests.length, 1);
    assert.equal(stub.requests[0].method, "GET");
    assert.equal(stub.requests[0].headers.accept, "application/json");
    assert.equal(stub.requests[0].headers.authorization, undefined);
});

test("the built-in list stands in for every answer without notes", async (t) => {
    const cases = [
        ["an empty array", (res) => sendJSON(res, 200, []), false],
        ["an object", (res) => sendJSON(res, 200, { notes: [{ url: "https://x.example" }] }), false],
        ["a server error", (res) => sendJSON(res, 500, [{ url: "https://x.example" }]), false],
        ["a body that is not JSON", (res) => sendJSON(res, 200, "<html>oops</html>"), true],
    ];
    for (const [name, answer, logged] of cases) {
        await t.test(name, async (t) => {
            const { page, cards, consoleLines } = await cardsServed(t, answer);
            assert.deepEqual(cards.map((c) => c.image), [picture(1), picture(2), picture(3), picture(4)]);
            const site = await page.evaluate(() => SITE_URL);
            assert.deepEqual(await clickEach(page, 4), [[site], [site], [site], [site]]);
            assert.equal(consoleLines.includes(FALLBACK_MESSAGE), logged);
        });
    }
});

test("with the service down the four built-in notes show, newest on top", async (t) => {
    const { page, consoleLines } = await openPage(t, browser, { apiBase: await deadAddress(), runStartup: false });
    const cards = await readCards(page);
    assert.deepEqual(cards.map((c) => c.image), [picture(1), picture(2), picture(3), picture(4)]);
    assert.deepEqual(cards.map((c) => c.top), [148, 253, 358, 463]);
    const versions = await page.evaluate(() => DEFAULT_PATCH_NOTES.map((n) => [n.version, n.title, n.desc]));
    assert.deepEqual(versions, [
        ["1.02", "Работа курьера", "Заработай 1.000.000 за пол часа"],
        ["1.03", "Плати налоги", "Оплата налогов через банк"],
        ["1.04", "Обновление карты", "Улучшили текстуры и оптимизацию"],
        ["1.05", "Новая работа", "Новая работа грузчика 2.0"],
    ]);
    assert.ok(consoleLines.includes(FALLBACK_MESSAGE));
});

test("a card's own picture, pictures past the fourth, and cards that open nothing", async (t) => {
    const { page, cards } = await cardsServed(t, (res) => sendJSON(res, 200, [
        { title: "без адреса" },
        { url: "" },
        { url: "javascript:alert(1)" },
        { url: "file:///etc/passwd" },
        { url: "https://varnok.example/own", image: "https://cdn.varnok.example/card.png" },
    ]));
    assert.deepEqual(cards.map((c) => c.image),
        ['url("https://cdn.varnok.example/card.png")', picture(2), picture(3), picture(4), picture(5)]);
    assert.deepEqual(await clickEach(page, 5), [["https://varnok.example/own"], [], [], [], []]);
});

test("six notes stay inside the drawn news panel and the play button still takes its click", async (t) => {
    const notes = [1, 2, 3, 4, 5, 6].map((n) => ({ version: "3." + n, url: "https://varnok.example/" + n, image: "src/assets/images/patch_bg_" + (1 + (n % 4)) + ".png" }));
    const { page, calls } = await cardsServed(t, (res) => sendJSON(res, 200, notes));
    const column = await page.evaluate(() => {
        const r = document.getElementById("patch-notes-container").getBoundingClientRect();
        return { top: r.top, bottom: r.bottom };
    });
    // The panel's caption sits under the fourth card, the play button from 620 down.
    assert.deepEqual(column, { top: 148, bottom: 562 });
    await page.evaluate(() => {
        localStorage.setItem("token", "tok-1");
        showPlayButton();
    });
    for (const [x, y] of [[760, 625], [860, 645], [965, 665]]) {
        await page.mouse.click(x, y);
    }
    assert.deepEqual(await page.evaluate(() => window.__launcher.opened), [], "no card took a click meant for play");
    assert.ok((await calls()).some((c) => c.op === "CheckClientUpdate"), "play started the check");
    // The later notes are reached by scrolling the column.
    await page.mouse.move(860, 300);
    await page.mouse.wheel(0, 400);
    await page.waitForFunction(() => document.getElementById("patch-notes-container").scrollTop > 0);
    const last = await page.evaluate(() => {
        const r = document.querySelector("#patch-notes-container > div:last-child").getBoundingClientRect();
        return { top: r.top, bottom: r.bottom };
    });
    assert.ok(last.top >= 148 && last.bottom <= 562 + 1, JSON.stringify(last));
    await page.mouse.click(860, last.top + 40);
    assert.deepEqual(await page.evaluate(() => window.__launcher.opened), ["https://varnok.example/1"]);
});

test("a served picture address cannot add styles of its own", async (t) => {
    const { page, stub } = await cardsServed(t, (res, stubURL) => sendJSON(res, 200, [
        { image: `none.png"), url("${stubURL}/second-layer.png` },
    ]));
    // Give a second layer, were there one, the time to be fetched.
    await page.waitForTimeout(300);
    const layers = await page.evaluate(() => getComputedStyle(document.querySelector("#patch-notes-container > div")).backgroundImage);
    assert.ok(!stub.requests.some((r) => r.path === "/second-layer.png"), "no second picture was fetched");
    assert.ok(layers.startsWith("url(") && !layers.includes("), url("), layers);
});

test("hovering a card lifts it and lightens its shade", async (t) => {
    const { page } = await cardsServed(t, (res) => sendJSON(res, 200, [{ url: "https://varnok.example" }]));
    const look = () => page.evaluate(() => {
        const card = document.querySelector("#patch-notes-container > div");
        const shade = card.firstElementChild;
        const s = getComputedStyle(card);
        return { transform: card.style.transform, shade: shade.style.background, border: s.border, radius: s.borderRadius,
            cursor: s.cursor, size: s.backgroundSize, position: s.backgroundPosition, shadePointer: getComputedStyle(shade).pointerEvents };
    });
    const calm = await look();
    assert.equal(calm.shade, "linear-gradient(rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.55))");
    assert.deepEqual([calm.border, calm.radius, calm.cursor, calm.size, calm.position, calm.shadePointer],
        ["1px solid rgba(52, 52, 52, 0.5)", "3px", "pointer", "cover", "50% 50%", "none"]);
    await page.mouse.move(850, 190);
    const lifted = await look();
    assert.equal(lifted.transform, "scale(1.02)");
    assert.equal(lifted.shade, "linear-gradient(rgba(0, 0, 0, 0.15), rgba(0, 0, 0, 0.25))");
    await page.mouse.move(500, 100);
    const back = await look();
    assert.equal(back.transform, "scale(1)");
    assert.equal(back.shade, calm.shade);
});

test("patch notes from the local service", { skip: devserviceMissing }, async (t) => {
    const service = await startDevservice();
    t.after(() => service.stop());
    const served = await (await fetch(service.url + "/api/v1/patch-notes")).json();
    assert.ok(Array.isArray(served) && served.length > 0, "the service serves notes of its own");

    const { page } = await openPage(t, browser, { apiBase: service.url, runStartup: false });
    const cards = await readCards(page);
    assert.deepEqual(cards.map((c) => c.image), served.map((_, i) => picture(i + 1)));
    const newestFirst = served.slice().reverse().map((note) => (note.url ? [note.url] : []));
    assert.deepEqual(await clickEach(page, served.length), newestFirst);

    // The service told to serve an empty list: the built-in notes stand in.
    const put = await fetch(service.url + "/admin/patch-notes", { method: "PUT", body: "[]" });
    assert.equal(put.status, 200);
    const again = await openPage(t, browser, { apiBase: service.url, runStartup: false });
    assert.equal((await readCards(again.page)).length, 4);
});
