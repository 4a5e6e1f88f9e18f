// The play button: the check before every launch, the launch itself and how each
// failure leaves the button; the transient notification.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, notification, notesShown, nextNotification, playState, screenshot, waitForCalls, READY, FAILED } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const LISTED = [{ path: "client/core.dll", sha256: "ab".repeat(32), size: 2048 }];
const pressPlay = (page) => page.mouse.click(860, 645);

test("pressing play: the check, a download when files are listed, the launch and each failure", async (t) => {
    const cases = [
        // [name, back-end plans, operations called after the press, notification, button, status]
        ["up to date", { CheckClientUpdate: { resolve: { status: "ok", message: "" } } },
            ["CheckClientUpdate", "LaunchGame"], null, READY, "Готов к запуску"],
        ["files listed first", { CheckClientUpdate: { resolve: { status: "update_available", message: "", files: LISTED, total_files: 100 } } },
            ["CheckClientUpdate", "DownloadClientFiles", "LaunchGame"], null, READY, "Готов к запуску"],
        ["launch fails", { CheckClientUpdate: { resolve: { status: "ok", message: "" } }, LaunchGame: { reject: "не удалось запустить Multi Theft Auto.exe: нет файла" } },
            ["CheckClientUpdate", "LaunchGame"], "Не удалось запустить игру: Error: не удалось запустить Multi Theft Auto.exe: нет файла", FAILED, "Ошибка запуска"],
        ["check fails", { CheckClientUpdate: { reject: "Backend недоступен" } },
            ["CheckClientUpdate"], "Сервер недоступен", FAILED, "Ошибка проверки"],
        ["check answers error", { CheckClientUpdate: { resolve: { status: "error", message: "" } } },
            ["CheckClientUpdate"], "Сервер не отдаёт файлы", FAILED, "Ошибка сервера"],
        ["download fails", { CheckClientUpdate: { resolve: { status: "update_available", message: "", files: LISTED } }, DownloadClientFiles: { reject: "нет места" } },
            ["CheckClientUpdate", "DownloadClientFiles"], "Ошибка обновления: нет места", FAILED, "Требуется переустановка"],
    ];
    for (const [name, plans, ops, message, button, status] of cases) {
        const { page, calls, errors } = await openPage(t, browser, { runStartup: false, storage: { token: "tok-9" }, ops: plans });
        await page.evaluate(() => showPlayButton());
        await pressPlay(page);
        // The notification as it is when the flow ends; it leaves the screen 3 s later.
        const ended = await page.waitForFunction((want) => document.getElementById("update-status-text").textContent === want
            && { note: document.getElementById("custom-notification")?.textContent ?? null }, status);
        const { note } = await ended.jsonValue();
        const made = await calls();
        assert.deepEqual(made.map((c) => c.op), ops, name);
        const launch = made.find((c) => c.op === "LaunchGame");
        if (launch) {
            assert.deepEqual(launch.args, ["tok-9"], name);
        }
        assert.equal(note, message, name);
        assert.deepEqual(await playState(page), { ...button, status }, name);
        assert.deepEqual(errors, [], name);
        if (name === "launch fails") {
            await screenshot(page, "play-launch-failed");
        }
    }
});

test("pressing play without a token says so and changes nothing else", async (t) => {
    const { page, calls } = await openPage(t, browser, { runStartup: false });
    await page.evaluate(() => showPlayButton());
    await pressPlay(page);
    assert.equal(await notification(page), "Вы не авторизованы");
    assert.deepEqual(await calls(), []);
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
});

test("a new notification replaces the old one at once and stays its full 3 s", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const seen = await page.evaluate(async () => {
        const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
        showNotification("первое");
        await sleep(2000);
        showNotification("второе");
        const count = document.querySelectorAll("#custom-notification").length;
        await sleep(1500); // the first one's timer has fired by now
        const after = document.getElementById("custom-notification")?.textContent ?? null;
        await sleep(1700);
        return { count, after, gone: document.getElementById("custom-notification") };
    });
    assert.deepEqual(seen, { count: 1, after: "второе", gone: null });
});

const RUNNING = { shown: true, image: "btn-running.png", veiled: false, clickable: false };

test("the running game: the button shows it, the file check waits, its end frees both, a crash offers the check", async (t) => {
    const { page, calls } = await openPage(t, browser, {
        runStartup: false, storage: { token: "tok-9" },
        ops: { CheckClientUpdate: { resolve: { status: "ok", message: "" } }, LaunchGame: { deferred: true } },
    });
    await page.evaluate(() => { subscribe("game:state", showGameState); showPlayButton(); });
    await pressPlay(page);
    await waitForCalls(page, "LaunchGame");
    // The back end tells of the start before the call returns; the launch's flow shows it when it ends.
    await page.evaluate(() => window.__emit("game:state", { state: "running", seconds: 0 }));
    assert.equal((await playState(page)).status, "Проверка...");
    await page.evaluate(() => window.__settle("LaunchGame", { resolve: null }));
    await page.waitForFunction(() => document.getElementById("update-status-text").textContent === "Игра запущена");
    assert.deepEqual(await playState(page), { ...RUNNING, status: "Игра запущена" });

    // The settings panel says why its check waits, and the check is not started.
    await page.evaluate(() => document.getElementById("settings-panel").style.display = "block");
    assert.equal(await page.evaluate(() => document.getElementById("game-running-note").textContent),
        "Игра запущена: закройте её, чтобы проверить файлы");
    await screenshot(page, "play-running-settings");
    const before = (await calls()).length;
    const notes = await notesShown(page);
    await page.evaluate(() => { verifyGameFiles(); confirmReinstall(); });
    assert.equal(await nextNotification(page, notes), "Игра запущена: закройте её, чтобы проверить файлы");
    assert.equal(await nextNotification(page, notes + 1), "Игра запущена: закройте её, чтобы переустановить файлы");
    assert.equal((await calls()).length, before);
    await page.evaluate(() => document.getElementById("settings-panel").style.display = "none");
    await screenshot(page, "play-running");

    // A normal end: ready again, nothing said.
    await page.evaluate(() => window.__emit("game:state", { state: "exited", code: 0, crashed: false, seconds: 42 }));
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
    assert.equal(await page.evaluate(() => document.getElementById("game-running-note").textContent), "");
    assert.equal(await notesShown(page), notes + 2);

    // A crash: ready again, and the offer runs the file check.
    await page.evaluate(() => {
        window.__emit("game:state", { state: "running", seconds: 0 });
        window.__emit("game:state", { state: "exited", code: 3221225477, crashed: true, seconds: 7 });
    });
    assert.equal(await nextNotification(page, notes + 2), "Игра завершилась с ошибкой. Проверить файлы?");
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
    await screenshot(page, "play-crash-offer");
    await page.click("#custom-notification");
    assert.equal(await nextNotification(page, notes + 3), "Все файлы в порядке.");
    assert.deepEqual((await calls()).slice(before).map((c) => c.op), ["CheckClientUpdate"]);
});

test("a launcher started while the game runs shows it running and checks nothing", async (t) => {
    const { page, calls } = await openPage(t, browser, {
        runStartup: false, storage: { token: "tok-9" },
        ops: { GetGameFolder: { resolve: "/games/varnok" }, GetGameState: { resolve: { state: "running", seconds: 95 } } },
    });
    await page.evaluate(() => { subscribe("game:state", showGameState); return continueAfterAuth(); });
    assert.deepEqual(await playState(page), { ...RUNNING, status: "Игра запущена" });
    assert.deepEqual((await calls()).map((c) => c.op), ["GetGameFolder", "GetGameState"]);
    await page.evaluate(() => window.__emit("game:state", { state: "exited", crashed: false, seconds: 120 }));
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
});
