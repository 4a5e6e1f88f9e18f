// The page against the local service itself (devservice over plain HTTP, as in
// development): registration, the account panel with a character and statistics,
// logout, a refused password and signing in again. The back end stays scripted.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, notesShown, nextNotification, playState, screenshot, startDevservice, devserviceMissing, READY } from "./harness.mjs";

const skip = devserviceMissing;

let browser;
let service;
before(async () => {
    if (skip) {
        return;
    }
    browser = await launchBrowser();
    service = await startDevservice();
});
after(async () => {
    await browser?.close();
    service?.stop();
});

async function admin(method, route, body) {
    const res = await fetch(service.url + route, { method, headers: { "Content-Type": "application/json" }, body: JSON.stringify(body) });
    assert.ok(res.ok, `${method} ${route}: ${res.status} ${await res.text()}`);
}

const CLIENT_UP_TO_DATE = { GetGameFolder: { resolve: "/games/varnok" }, CheckClientUpdate: { resolve: { status: "ok", message: "" } } };
const shown = (page, id) => page.evaluate((elId) => document.getElementById(elId).getClientRects().length > 0, id);

test("with the local service: sign up, the account panel, logout, a wrong password, sign in again", { skip }, async (t) => {
    const login = "e2e_" + Date.now().toString(36);
    const { page, errors } = await openPage(t, browser, { apiBase: service.url, ops: CLIENT_UP_TO_DATE });

    await page.waitForFunction(() => document.getElementById("dialog-register").getClientRects().length > 0);
    await page.fill("#reg-login", login);
    await page.fill("#reg-password", "secret-1");
    await page.fill("#reg-password2", "secret-1");
    await page.click(`#dialog-register [onclick="register()"]`);
    await page.waitForFunction(() => !document.getElementById("play-button").classList.contains("inactive"));
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
    const token = await page.evaluate(() => localStorage.getItem("token"));
    assert.ok(token, "a token is stored");

    // A second registration of the same login is refused with the service's own text.
    await page.evaluate(() => showRegisterDialog());
    let seen = await notesShown(page);
    await page.click(`#dialog-register [onclick="register()"]`);
    const refusal = await nextNotification(page, seen);
    assert.ok(refusal && refusal !== "Ошибка регистрации" && refusal !== "Сетевая ошибка", refusal);
    await page.evaluate(() => hideAuthOverlay());

    await admin("POST", "/admin/rp-name", { login, rp_name: "Вася Пупкин" });
    await admin("POST", "/admin/player-stats", { rp_name: "Вася Пупкин", stats: { level: 7, balance: 2500000, donate_balance: 40, playtime: 36000, vip: true } });
    await page.mouse.click(150, 205);
    await page.waitForFunction(() => document.getElementById("account-promo").textContent === "Зайдите в игру"
        && document.getElementById("account-name").textContent === "Вася Пупкин" && document.getElementById("account-level").textContent === "7");
    assert.deepEqual(await page.evaluate(() => ["account-balance", "account-donate", "account-vip", "account-playtime"]
        .map((id) => document.getElementById(id).textContent)), ["2\u00a0500\u00a0000 ₽", "40 D", "Активен", "10 ч"]);
    await screenshot(page, "service-account-panel");

    await page.click("text=Выйти из аккаунта");
    await page.click("#logout-confirm .btn-red");
    assert.equal(await shown(page, "dialog-login"), true);
    assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);
    // The service has ended the session too.
    let me;
    for (let i = 0; i < 50; i++) {
        me = await fetch(service.url + "/api/v1/auth/me", { headers: { Authorization: "Bearer " + token } });
        if (me.status === 401) {
            break;
        }
        await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(me.status, 401);

    await page.fill("#login", login);
    await page.fill("#password", "wrong-pw");
    seen = await notesShown(page);
    await page.click(`#dialog-login [onclick="login()"]`);
    const wrong = await nextNotification(page, seen);
    assert.ok(wrong && wrong !== "Сетевая ошибка", wrong);
    assert.equal(await shown(page, "dialog-login"), true);

    await page.fill("#password", "secret-1");
    await page.click(`#dialog-login [onclick="login()"]`);
    await page.waitForFunction(() => localStorage.getItem("token"));
    await page.waitForFunction(() => !document.getElementById("play-button").classList.contains("inactive"));
    assert.equal(await shown(page, "auth-overlay"), false);
    assert.deepEqual(errors, []);
});
