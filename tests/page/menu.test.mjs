// The menu: the account panel with the player's statistics, logout, the settings
// panel, the links and the notices.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startStub, deadAddress, routes, notification, screenshot } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const NBSP = "\u00a0";
const ACCOUNT_IDS = ["account-name", "account-level", "account-balance", "account-donate", "account-vip", "account-playtime", "account-promo"];
const DEFAULTS = ["Отсутствует", "1", "0 ₽", "0 D", "Нет", "0 ч", "Зайдите в игру"];
const accountTexts = (page) => page.evaluate((ids) => ids.map((id) => document.getElementById(id).textContent), ACCOUNT_IDS);
const shown = (page, id) => page.evaluate((elId) => document.getElementById(elId).getClientRects().length > 0, id);
const STALE = ["старое", "99", "5 ₽", "5 D", "Активен", "9 ч", "—"];

test("the account panel: character, statistics and what each answer leaves on it", async (t) => {
    const NAME = "Иван Петров";
    const STATS = `/api/v1/player/stats/${encodeURIComponent(NAME)}`;
    const cases = [
        // [name, service routes, texts shown, message, statistics asked]
        ["no character", { "GET /api/v1/auth/me": [200, { rp_name: "" }] }, DEFAULTS, null, false],
        ["full statistics", { "GET /api/v1/auth/me": [200, { rp_name: NAME }],
            [`GET ${STATS}`]: [200, { level: 0, balance: 1234567, donate_balance: 1500.25, playtime: 7199, vip: true }] },
        [NAME, "1", `1${NBSP}234${NBSP}567 ₽`, `1${NBSP}500,25 D`, "Активен", "1 ч", "Зайдите в игру"], null, true],
        ["other values", { "GET /api/v1/auth/me": [200, { rp_name: NAME }],
            [`GET ${STATS}`]: [200, { level: 12, playtime: 7200, vip: 0 }] },
        [NAME, "12", "0 ₽", "0 D", "Нет", "2 ч", "Зайдите в игру"], null, true],
        ["statistics refused", { "GET /api/v1/auth/me": [200, { rp_name: NAME }], [`GET ${STATS}`]: [404, {}] },
            [NAME, ...STALE.slice(1, 6), "Зайдите в игру"], null, true],
        ["token refused", { "GET /api/v1/auth/me": [401, {}] }, STALE, "Ошибка загрузки данных", false],
        ["account not JSON", { "GET /api/v1/auth/me": [200, "<html>"] }, STALE, "Ошибка загрузки данных", false],
    ];
    for (const [name, table, texts, message, statsAsked] of cases) {
        const service = await startStub(t, routes(table));
        const { page } = await openPage(t, browser, { runStartup: false, apiBase: service.url, storage: { token: "tok-3" } });
        await page.evaluate(([ids, stale]) => ids.forEach((id, i) => { document.getElementById(id).textContent = stale[i]; }), [ACCOUNT_IDS, STALE]);
        await page.mouse.click(150, 205);
        await page.waitForFunction(() => document.getElementById("account-panel").style.display === "block");
        // The panel fills in as the service's answers come: wait (ten seconds at most) for the texts and the
        // notification the case expects, then compare what is there.
        await page.waitForFunction(([ids, want, note]) =>
            JSON.stringify(ids.map((id) => document.getElementById(id).textContent)) === JSON.stringify(want)
            && (document.getElementById("custom-notification")?.textContent ?? null) === note,
        [ACCOUNT_IDS, texts, message], { timeout: 10000 }).catch(() => {});
        assert.deepEqual(await accountTexts(page), texts, name);
        assert.equal(await notification(page), message, name);
        assert.equal(await shown(page, "account-bg"), true, name);
        const asked = service.requests.filter((r) => r.path.startsWith("/api/v1/auth/me") || r.path.startsWith("/api/v1/player/"));
        assert.equal(asked.some((r) => r.path === STATS), statsAsked, name);
        assert.ok(asked.every((r) => r.headers.authorization === "Bearer tok-3"), name);
        if (name === "full statistics") {
            await screenshot(page, "menu-account-panel");
        }
    }
});

test("logout: the pop-up, the token gone even with the service down, the sign-in dialog", async (t) => {
    for (const up of [true, false]) {
        const service = up ? await startStub(t, routes({ "GET /api/v1/auth/me": [200, { rp_name: "" }], "POST /api/v1/auth/logout": [200, {}] })) : null;
        const { page } = await openPage(t, browser, { runStartup: false, apiBase: service ? service.url : await deadAddress(), storage: { token: "tok-4" } });
        await page.mouse.click(150, 205);
        await page.click("text=Сменить пароль");
        assert.equal(await notification(page), "Смена пароля временно недоступна");
        await page.click("text=Выйти из аккаунта");
        assert.equal(await page.evaluate(() => document.getElementById("logout-confirm").style.display), "flex");
        await page.click("#logout-confirm .btn-grey");
        assert.equal(await shown(page, "logout-confirm"), false);
        assert.equal(await page.evaluate(() => localStorage.getItem("token")), "tok-4");

        await page.click("text=Выйти из аккаунта");
        await page.click("#logout-confirm .btn-red");
        assert.equal(await page.evaluate(() => localStorage.getItem("token")), null);
        assert.equal(await shown(page, "dialog-login"), true);
        assert.equal(await shown(page, "account-panel"), false);
        assert.equal(await shown(page, "account-bg"), false);
        if (service) {
            const [logout] = await service.arrived("/api/v1/auth/logout");
            assert.equal(logout.method, "POST");
            assert.equal(logout.headers.authorization, "Bearer tok-4");
        }
    }
});

test("menu entries: home, settings with the game folder, notices, links and the account prompt", async (t) => {
    const { page, opened, calls } = await openPage(t, browser, { runStartup: false, ops: { GetGameFolder: { resolve: "/home/player/Игры/Varnok" } } });
    const [site, donate, links] = await page.evaluate(() => [SITE_URL, DONATE_URL, SOCIAL_LINKS]);

    await page.mouse.click(150, 449); // settings
    await page.waitForFunction(() => document.getElementById("game-path-display").textContent !== "Не выбран");
    assert.equal(await page.evaluate(() => document.getElementById("game-path-display").textContent), "/home/player/Игры/Varnok");
    await page.mouse.click(150, 144); // home
    assert.equal(await shown(page, "settings-panel"), false);

    // Without a folder the display keeps what it showed.
    await page.evaluate(() => { window.__ops.GetGameFolder = { reject: "папка игры не выбрана" }; });
    await page.mouse.click(150, 449);
    await page.waitForTimeout(100);
    assert.equal(await page.evaluate(() => document.getElementById("game-path-display").textContent), "/home/player/Игры/Varnok");
    assert.equal(await shown(page, "settings-panel"), true);

    await page.mouse.click(150, 266); // forum
    assert.equal(await notification(page), "Форум временно недоступен");
    await page.mouse.click(150, 327); // donate
    await page.mouse.click(150, 388); // site
    await page.mouse.click(311, 505); // discord
    await page.mouse.click(337, 505); // vk
    await page.mouse.click(363, 505); // telegram
    assert.deepEqual(await opened(), [donate, site, links.discord, links.vk, links.telegram]);
    assert.equal(await shown(page, "settings-panel"), true, "links change no view");

    await page.mouse.click(150, 205); // account, signed out
    assert.equal(await shown(page, "dialog-account"), true);
    assert.equal(await shown(page, "account-panel"), false);
    assert.deepEqual((await calls()).map((c) => c.op), ["GetGameFolder", "GetDownloadThreads", "GetDownloadSpeedLimit", "GetGameFolder", "GetDownloadThreads", "GetDownloadSpeedLimit"]);
});

test("settings: the count of files fetched at once, as saved, chosen and refused", async (t) => {
    const { page, calls } = await openPage(t, browser, { runStartup: false, ops: { GetGameFolder: { resolve: "/games/a" }, GetDownloadThreads: { resolve: 3 } } });
    const lit = () => page.evaluate(() => [...document.querySelectorAll("#download-threads button.chosen")].map((b) => b.textContent));
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll("#download-threads button")].map((b) => b.textContent)), ["1", "3", "6"]);
    await page.mouse.click(150, 449);
    await page.waitForFunction(() => document.querySelector("#download-threads button.chosen") !== null);
    assert.deepEqual(await lit(), ["3"], "the saved count");

    await page.click("#download-threads button[data-threads='1']");
    await page.waitForTimeout(100);
    assert.deepEqual(await lit(), ["1"]);
    assert.equal(await notification(page), null);

    await page.evaluate(() => { window.__ops.SetDownloadThreads = { reject: "ошибка чтения конфига" }; });
    await page.click("#download-threads button[data-threads='6']");
    await page.waitForTimeout(100);
    assert.deepEqual(await lit(), ["1"], "a refused save keeps the lit button");
    assert.equal(await notification(page), "Не удалось сохранить настройку");
    const saves = (await calls()).filter((c) => c.op === "SetDownloadThreads").map((c) => c.args);
    assert.deepEqual(saves, [[1], [6]]);
    await screenshot(page, "menu-settings-threads");
});

test("settings: the cap on the download speed, stepped, typed, refused, and as saved after a restart", async (t) => {
    const open = (saved) => openPage(t, browser, { runStartup: false, ops: { GetGameFolder: { resolve: "/games/a" }, GetDownloadSpeedLimit: { resolve: saved } } });
    const shownLimit = (page) => page.evaluate(() => ({
        lit: [...document.querySelectorAll("#download-speed-limit .chosen")].map((el) => el.textContent || "field"),
        typed: document.getElementById("download-speed-limit-input").value,
    }));
    const type = async (page, text) => {
        await page.fill("#download-speed-limit-input", text);
        await page.press("#download-speed-limit-input", "Enter");
    };
    const saves = async (calls) => (await calls()).filter((c) => c.op === "SetDownloadSpeedLimit").map((c) => c.args[0]);

    const first = await open(0);
    await first.page.mouse.click(150, 449);
    await first.page.waitForFunction(() => document.querySelector("#download-speed-limit .chosen") !== null);
    assert.deepEqual(await shownLimit(first.page), { lit: ["Нет"], typed: "" }, "none, the default");

    await first.page.click("#download-speed-limit button[data-limit='5']");
    await first.page.waitForFunction(() => document.querySelector("#download-speed-limit button.chosen")?.textContent === "5");

    await type(first.page, "быстро");
    assert.equal(await notification(first.page), "Скорость — число МБ/с, например 2,5");

    await first.page.evaluate(() => { window.__ops.SetDownloadSpeedLimit = { reject: "ограничение скорости должно быть 0 (без ограничения) или от 0.1 до 10000 МБ/с" }; });
    await type(first.page, "20000");
    await first.page.waitForFunction(() => document.getElementById("download-speed-limit-input").value === "");
    assert.equal(await notification(first.page), "Не удалось сохранить настройку: ограничение скорости должно быть 0 (без ограничения) или от 0.1 до 10000 МБ/с");
    assert.deepEqual(await shownLimit(first.page), { lit: ["5"], typed: "" }, "a refused cap keeps the saved one lit");

    await first.page.evaluate(() => { delete window.__ops.SetDownloadSpeedLimit; });
    await type(first.page, " 2,5 ");
    await first.page.waitForFunction(() => document.getElementById("download-speed-limit-input").classList.contains("chosen"));
    assert.deepEqual(await shownLimit(first.page), { lit: ["field"], typed: "2,5" });
    const saved = await saves(first.calls);
    assert.deepEqual(saved, [5, 20000, 2.5]);
    await screenshot(first.page, "menu-settings-speed-limit");

    // The launcher starts again: its back end answers with the cap saved last.
    const second = await open(saved.at(-1));
    await second.page.mouse.click(150, 449);
    await second.page.waitForFunction(() => document.querySelector("#download-speed-limit .chosen") !== null);
    assert.deepEqual(await shownLimit(second.page), { lit: ["field"], typed: "2,5" });
    await type(second.page, "");
    await second.page.waitForFunction(() => document.querySelector("#download-speed-limit button.chosen")?.textContent === "Нет");
    assert.deepEqual(await saves(second.calls), [0], "an empty field is no cap");
});

test("settings: a reading of the count that answers after the player's choice does not light over it", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false, ops: { GetGameFolder: { resolve: "/games/a" }, GetDownloadThreads: { deferred: true } } });
    const lit = () => page.evaluate(() => [...document.querySelectorAll("#download-threads button.chosen")].map((b) => b.textContent));
    await page.mouse.click(150, 449);
    await page.waitForFunction(() => (window.__launcher.deferred.GetDownloadThreads || []).length === 1);
    await page.click("#download-threads button[data-threads='1']");
    await page.waitForFunction(() => document.querySelector("#download-threads button.chosen") !== null);
    assert.equal(await page.evaluate(() => window.__settle("GetDownloadThreads", { resolve: 6 })), true);
    await page.waitForTimeout(100);
    assert.deepEqual(await lit(), ["1"], "the choice stands over the older reading");
});

test("settings actions: folder choice, its cancel and failure, opening the folder", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false, ops: { GetGameFolder: { resolve: "/games/a" } } });
    await page.mouse.click(150, 449);
    await page.waitForFunction(() => document.getElementById("game-path-display").textContent === "/games/a");
    const cases = [
        // [name, button, plan, path shown after, notification]
        ["chosen", "#btn-change-path", ["SelectGameFolder", { resolve: "/games/b" }], "/games/b", null],
        ["cancelled", "#btn-change-path", ["SelectGameFolder", { resolve: "" }], "/games/b", null],
        ["picker fails", "#btn-change-path", ["SelectGameFolder", { reject: "не удалось сохранить настройки" }], "/games/b", "Ошибка выбора папки"],
        ["open fails", "#btn-open-folder", ["OpenGameFolder", { reject: "нет файлового менеджера" }], "/games/b", "Не удалось открыть папку"],
    ];
    for (const [name, button, [op, plan], path, message] of cases) {
        await page.evaluate(([o, p]) => {
            window.__ops[o] = p;
            document.getElementById("custom-notification")?.remove();
        }, [op, plan]);
        await page.click(button);
        await page.waitForTimeout(100);
        assert.equal(await page.evaluate(() => document.getElementById("game-path-display").textContent), path, name);
        assert.equal(await notification(page), message, name);
    }
});
