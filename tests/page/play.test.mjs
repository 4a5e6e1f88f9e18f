// The play button: the check before every launch, the launch itself and how each
// failure leaves the button; the transient notification.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, notification, playState, screenshot, READY, FAILED } from "./harness.mjs";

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
