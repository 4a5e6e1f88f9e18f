// The start-up sequence: the launcher's own update, the first and later starts,
// the session check against the service, and how the client check after sign-in
// ends.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
    launchBrowser, openPage, startStub, deadAddress, routes, notification, waitForCalls, playState,
    screenshot, READY, CHECKING, FAILED,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const FOLDER = { GetGameFolder: { resolve: "/games/varnok" } };
const UP_TO_DATE = { CheckClientUpdate: { resolve: { status: "ok", message: "" } } };

const visible = (page, id) => page.evaluate((elId) => document.getElementById(elId).getClientRects().length > 0, id);
const ops = async (calls) => (await calls()).map((c) => c.op);
// The service's requests apart from the patch notes, which load on their own.
const flowRequests = (service) => service.requests.filter((r) => r.path !== "/api/v1/patch-notes");

test("first start: registration, then the client check turns the play button ready", async (t) => {
    const service = await startStub(t, routes({ "POST /api/v1/auth/register": [201, { token: "tok-new" }] }));
    const { page, calls, errors } = await openPage(t, browser, {
        apiBase: service.url,
        ops: { CheckLauncherUpdate: { resolve: { status: "ok", message: "" } }, ...FOLDER, ...UP_TO_DATE },
    });
    await page.waitForFunction(() => document.getElementById("dialog-register").getClientRects().length > 0);
    assert.equal(await page.evaluate(() => localStorage.getItem("hasLaunched")), "true");
    assert.equal(await visible(page, "launcher-container"), false);
    for (const id of ["update-status-text", "download-progress-text", "download-speed", "progress-bar-container"]) {
        assert.equal(await page.evaluate((elId) => document.getElementById(elId).style.display, id), "none", id);
    }
    assert.deepEqual(await ops(calls), ["CheckLauncherUpdate"]);
    await screenshot(page, "startup-first-start-register");

    await page.fill("#reg-login", "  player1  ");
    await page.fill("#reg-password", " secret ");
    await page.fill("#reg-password2", " secret ");
    await page.click(`#dialog-register [onclick="register()"]`);
    await page.waitForFunction(() => document.getElementById("update-status-text").textContent === "Готов к запуску"
        && !document.getElementById("play-button").classList.contains("inactive"));

    assert.deepEqual(await ops(calls), ["CheckLauncherUpdate", "GetGameFolder", "GetGameState", "CheckClientUpdate"]);
    assert.equal(await page.evaluate(() => localStorage.getItem("token")), "tok-new");
    assert.equal(await visible(page, "auth-overlay"), false);
    assert.equal(await visible(page, "launcher-container"), true);
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
    assert.equal(await page.evaluate(() => document.getElementById("progress-bar-fill").style.width), "100%");
    await screenshot(page, "startup-ready");
    assert.deepEqual(errors, []);
});

test("a later start without a token opens the sign-in dialog and asks the service nothing", async (t) => {
    const service = await startStub(t, routes({}));
    const { page, calls } = await openPage(t, browser, { apiBase: service.url, storage: { hasLaunched: "true" } });
    await page.waitForFunction(() => document.getElementById("dialog-login").getClientRects().length > 0);
    assert.equal(await visible(page, "dialog-register"), false);
    assert.deepEqual(await ops(calls), ["CheckLauncherUpdate"]);
    assert.deepEqual(flowRequests(service), []);
});

test("the session check: only a refused token is removed; a service fault or an unreachable service keeps it", async (t) => {
    const cases = [
        // [name, /auth/me answer (null: service down), token kept, goes on to the client check]
        ["accepted", [200, { rp_name: "" }], true, true],
        ["refused", [401, { error: "unauthorized" }], false, false],
        ["service fault", [500, {}], true, true],
        ["gateway down for maintenance", [502, "<html>Bad Gateway</html>"], true, true],
        ["service down", null, true, true],
    ];
    for (const [name, answer, kept, goesOn] of cases) {
        const service = answer ? await startStub(t, routes({ "GET /api/v1/auth/me": answer })) : null;
        const apiBase = service ? service.url : await deadAddress();
        const { page, calls } = await openPage(t, browser, {
            apiBase, storage: { token: "tok-1", hasLaunched: "true" }, ops: { ...FOLDER, ...UP_TO_DATE },
        });
        if (goesOn) {
            await page.waitForFunction(() => document.getElementById("update-status-text").textContent === "Готов к запуску", null);
            assert.equal(await visible(page, "launcher-container"), true, name);
            assert.equal(await visible(page, "auth-overlay"), false, name);
        } else {
            await page.waitForFunction(() => document.getElementById("dialog-login").getClientRects().length > 0);
            assert.equal(await visible(page, "launcher-container"), false, name);
        }
        assert.equal(await page.evaluate(() => localStorage.getItem("token")), kept ? "tok-1" : null, name);
        assert.equal((await ops(calls)).includes("CheckClientUpdate"), goesOn, name);
        if (service) {
            assert.equal(flowRequests(service)[0].headers.authorization, "Bearer tok-1", name);
        }
    }
});

// Records when the update overlay is first shown and when it is hidden. The page's 1.5 s count from the
// moment it shows the overlay, which comes before the parsing ends, so the shown time is the reference.
function overlayProbe() {
    window.__overlayShown = [];
    window.__overlayHidden = [];
    new MutationObserver(() => {
        const overlay = document.getElementById("update-overlay");
        if (overlay && overlay.style.display === "flex" && window.__overlayShown.length === 0) {
            window.__overlayShown.push(performance.now());
        }
        if (overlay && overlay.style.display === "none" && window.__overlayHidden.length === 0) {
            window.__overlayHidden.push(performance.now());
        }
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ["style"] });
}

test("a failed launcher check still keeps the overlay up 1.5 s, with only the close cross working", async (t) => {
    const service = await startStub(t, routes({}));
    const { page, calls } = await openPage(t, browser, {
        apiBase: service.url, storage: { hasLaunched: "true" }, init: overlayProbe,
        ops: { CheckLauncherUpdate: { reject: "сервис недоступен" } },
    });
    // While blocked, a menu click passes through the overlay to nothing; the cross quits.
    if ((await page.evaluate(() => window.__overlayHidden.length)) === 0) {
        await page.mouse.click(150, 144);
        assert.equal(await visible(page, "settings-panel"), false);
    }
    await page.waitForFunction(() => document.getElementById("dialog-login").getClientRects().length > 0);
    const [shownAt, hiddenAt] = await page.evaluate(() => [window.__overlayShown[0], window.__overlayHidden[0]]);
    assert.ok(hiddenAt - shownAt >= 1450, `overlay hidden ${hiddenAt - shownAt} ms after it was shown`);
    assert.deepEqual(await ops(calls), ["CheckLauncherUpdate"]);
});

test("a launcher update: success leaves the rest to the back end; a failure leaves the view blocked", async (t) => {
    for (const outcome of [{ resolve: undefined }, { reject: "не удалось скачать обновление" }]) {
        const service = await startStub(t, routes({}));
        const { page, calls } = await openPage(t, browser, {
            apiBase: service.url, storage: { token: "tok-1" },
            ops: { CheckLauncherUpdate: { resolve: { status: "update_available", message: "" } }, PerformLauncherUpdate: outcome },
        });
        await waitForCalls(page, "PerformLauncherUpdate");
        const note = "reject" in outcome
            ? (await (await page.waitForFunction(() => document.getElementById("custom-notification")?.textContent)).jsonValue())
            : null;
        if (note) {
            await screenshot(page, "startup-launcher-update-failed");
        }
        // Past the 1.5 s that a finished check would wait before going on.
        await page.waitForTimeout(1800);
        assert.deepEqual(await ops(calls), ["CheckLauncherUpdate", "PerformLauncherUpdate"]);
        assert.deepEqual(flowRequests(service), [], "no session check");
        assert.deepEqual(await playState(page), { ...CHECKING, status: "Проверка..." });
        if ("reject" in outcome) {
            assert.equal(note, "Ошибка обновления лаунчера");
            assert.equal(await visible(page, "update-overlay"), false);
            await page.mouse.click(150, 449); // the settings entry does nothing
            assert.equal(await visible(page, "settings-panel"), false);
            await page.mouse.click(961, 38);
            assert.deepEqual((await ops(calls)).at(-1), "Quit");
        } else {
            assert.equal(await page.evaluate(() => document.getElementById("update-overlay-text").textContent), "Обновляем лаунчер...");
            assert.equal(await visible(page, "update-overlay"), true);
        }
    }
});

test("the client check after sign-in: each outcome and what the player sees", async (t) => {
    const cases = [
        // [name, back-end plans, notification, button, status, report body or null]
        ["check fails", { CheckClientUpdate: { reject: "Backend недоступен" } }, "Сервер недоступен", FAILED, "Ошибка проверки", null],
        ["error without a message", { CheckClientUpdate: { resolve: { status: "error", message: "" } } },
            "Сервер не отдаёт файлы. Обратитесь в поддержку.", FAILED, "Ошибка сервера",
            { context: "check_update", message: "Сервер вернул status=error", details: "" }],
        ["error with a message", { CheckClientUpdate: { resolve: { status: "error", message: "<b>манифест</b> пуст" } } },
            "<b>манифест</b> пуст", FAILED, "Ошибка сервера",
            { context: "check_update", message: "<b>манифест</b> пуст", details: "" }],
        ["update available with nothing listed", { CheckClientUpdate: { resolve: { status: "update_available", message: "" } } },
            null, READY, "Готов к запуску", null],
        ["no folder: the picker is cancelled", { GetGameFolder: { reject: "папка игры не выбрана" }, SelectGameFolder: { resolve: "" } },
            null, FAILED, "Не выбрана папка игры", null],
        ["no folder: the picker fails", { GetGameFolder: { reject: "папка игры не выбрана" }, SelectGameFolder: { reject: "диалог выбора папки недоступен" } },
            "Ошибка выбора папки: диалог выбора папки недоступен", FAILED, "Не выбрана папка игры",
            { context: "select_game_folder", message: "Ошибка выбора папки", details: "диалог выбора папки недоступен" }],
        ["no folder: the picker chooses one", { GetGameFolder: { reject: "папка игры не выбрана" }, SelectGameFolder: { resolve: "/games/new" }, ...UP_TO_DATE },
            null, READY, "Готов к запуску", null],
    ];
    for (const [name, plans, message, button, status, report] of cases) {
        const service = await startStub(t, routes({ "GET /api/v1/auth/me": [200, {}], "POST /api/v1/errors/report": [200, {}] }));
        const { page } = await openPage(t, browser, {
            apiBase: service.url, storage: { token: "tok-1" }, ops: { ...FOLDER, ...plans },
        });
        // The notification as it is when the flow ends; it leaves the screen 3 s later.
        const ended = await page.waitForFunction((want) => document.getElementById("update-status-text").textContent === want
            && document.getElementById("play-button").style.display === "block"
            && { note: document.getElementById("custom-notification")?.textContent ?? null }, status);
        assert.equal((await ended.jsonValue()).note, message, name);
        await page.waitForTimeout(200);
        assert.deepEqual(await playState(page), { ...button, status }, name);
        assert.equal(await visible(page, "update-overlay"), false, name);
        const reports = (await service.arrived("/api/v1/errors/report", report ? 1 : 0)).map((r) => ({ ...r, json: JSON.parse(r.body) }));
        if (report) {
            assert.equal(reports.length, 1, name);
            assert.equal(reports[0].headers.authorization, "Bearer tok-1");
            assert.deepEqual(Object.keys(reports[0].json), ["source", "level", "context", "message", "details", "os_info"]);
            assert.deepEqual({ ...reports[0].json, os_info: undefined }, { source: "launcher", level: "error", ...report, os_info: undefined }, name);
            assert.ok(reports[0].json.os_info.includes("Mozilla"), "the web view's user agent");
        } else {
            assert.deepEqual(reports, [], name);
        }
        if (name === "error with a message") {
            await screenshot(page, "startup-server-error");
            assert.equal(await page.evaluate(() => document.querySelector("#custom-notification b")), null, "no markup");
        }
    }
});
