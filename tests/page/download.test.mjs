// Downloads: the choice between the whole-client archive and single files, the
// progress figures and bar, a failed download with its reinstall offer, the file
// check from the settings panel, and keeping a second flow from running beside one.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
    launchBrowser, openPage, startStub, routes, notesShown, nextNotification, waitForCalls, playState, screenshot, READY, FAILED,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const GB = 1024 ** 3;
const files = (n, size = 1024) => Array.from({ length: n }, (_, i) => ({ path: `mods/f${i}.dat`, sha256: "ab".repeat(32), size }));
const ARCHIVE = { archive_url: "https://cdn.example/client.zip", archive_sha256: "cd".repeat(32), archive_size: 3 * GB };

test("archive or single files: the choice by count, share and what the check offers", async (t) => {
    const { page, errors } = await openPage(t, browser, { runStartup: false });
    const cases = [
        // [name, files to fetch, result members besides files, route]
        ["31 of 100: more than 30 %", 31, { total_files: 100, ...ARCHIVE }, "archive"],
        ["30 of 100: not more than 30 %", 30, { total_files: 100, ...ARCHIVE }, "files"],
        ["500 of 10000", 500, { total_files: 10000, ...ARCHIVE }, "files"],
        ["501 of 10000: more than 500", 501, { total_files: 10000, ...ARCHIVE }, "archive"],
        ["501 without a file count", 501, { ...ARCHIVE }, "archive"],
        ["40 without a file count", 40, { ...ARCHIVE }, "files"],
        ["no archive address", 31, { total_files: 100, ...ARCHIVE, archive_url: undefined }, "files"],
        ["no archive digest", 31, { total_files: 100, ...ARCHIVE, archive_sha256: "" }, "files"],
        ["archive size 0", 501, { total_files: 1000, ...ARCHIVE, archive_size: 0 }, "files"],
    ];
    for (const [name, count, members, route] of cases) {
        const result = { status: "update_available", message: "", files: files(count), ...members };
        const outcome = await page.evaluate(async (r) => {
            window.__launcher.calls.length = 0;
            const ok = await downloadUpdate(r);
            return { ok, calls: window.__launcher.calls };
        }, result);
        assert.equal(outcome.ok, true, name);
        if (route === "archive") {
            assert.deepEqual(outcome.calls, [
                { op: "DownloadAndExtractArchive", args: [ARCHIVE.archive_url, ARCHIVE.archive_sha256, ARCHIVE.archive_size] },
                { op: "CleanupAfterArchive", args: [] },
            ], name);
        } else {
            assert.deepEqual(outcome.calls, [{ op: "DownloadClientFiles", args: [result.files] }], name);
        }
    }
    assert.deepEqual(errors, []);
});

test("before the first event: the amount starts at the archive size or the sum of the file sizes", async (t) => {
    const { page } = await openPage(t, browser, {
        runStartup: false, ops: { DownloadAndExtractArchive: { pending: true }, DownloadClientFiles: { pending: true } },
    });
    const cases = [
        ["archive", { files: files(600), ...ARCHIVE }, "0.00 / 3.00 ГБ", "Загрузка архива..."],
        ["files with sizes", { files: [{ path: "a", sha256: "", size: GB }, { path: "b", sha256: "", size: GB / 2 }] }, "0.00 / 1.50 ГБ", "Скачивание..."],
        ["files without sizes", { files: [{ path: "a", sha256: "" }, { path: "b", sha256: "", size: 0 }] }, "0.00 / 0.00 ГБ", "Скачивание..."],
    ];
    for (const [name, result, amount, status] of cases) {
        const shown = await page.evaluate((r) => {
            downloadUpdate({ status: "update_available", message: "", ...r });
            const text = (id) => document.getElementById(id).textContent;
            const display = (id) => document.getElementById(id).style.display;
            return { amount: text("download-progress-text"), status: text("update-status-text"),
                displays: [display("download-progress-text"), display("download-speed"), display("progress-bar-container")] };
        }, result);
        assert.deepEqual(shown, { amount, status, displays: ["block", "block", "block"] }, name);
    }
});

test("progress events: figures, the capped bar, hidden figures and one subscription for every download", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    await page.evaluate(async () => {
        await downloadUpdate({ status: "update_available", files: [{ path: "a", sha256: "", size: 1 }] });
        await downloadUpdate({ status: "update_available", files: [{ path: "b", sha256: "", size: 1 }] });
    });
    assert.equal(await page.evaluate(() => window.__launcher.listeners["download:progress"].length), 1);

    const cases = [
        // [name, payload, amount, speed, fill]
        ["half way", { loaded: 1.5 * GB, speed: 1572864, total: 3 * GB }, "1.50 / 3.00 ГБ", "1.5 МБ/с", "50%"],
        ["total 0", { loaded: 100, speed: 0, total: 0 }, "0.00 / 0.00 ГБ", "0.0 МБ/с", "0%"],
        ["more than announced", { loaded: 2 * GB, speed: 1048576, total: GB }, "2.00 / 1.00 ГБ", "1.0 МБ/с", "100%"],
        ["no speed", { loaded: GB / 4, total: GB }, "0.25 / 1.00 ГБ", "0.0 МБ/с", "25%"],
        ["members that are no numbers", { loaded: "1073741824", speed: "fast", total: null }, "1.00 / 0.00 ГБ", "0.0 МБ/с", "0%"],
        ["rounding", { loaded: 0.005 * GB + 1024, speed: 1.25 * 1048576 + 1, total: 3 * GB }, "0.01 / 3.00 ГБ", "1.3 МБ/с", null],
    ];
    for (const [name, payload, amount, speed, fill] of cases) {
        const shown = await page.evaluate((p) => {
            document.getElementById("update-status-text").textContent = "";
            window.__emit("download:progress", p);
            const text = (id) => document.getElementById(id).textContent;
            return { amount: text("download-progress-text"), speed: text("download-speed"),
                status: text("update-status-text"), fill: document.getElementById("progress-bar-fill").style.width };
        }, payload);
        assert.deepEqual(shown, { amount, speed, status: "Скачивание...", fill: fill ?? shown.fill }, name);
    }

    // Hidden figures still follow the events (the download above ended, so they are hidden).
    const hidden = await page.evaluate((gb) => {
        window.__emit("download:progress", { loaded: gb / 2, speed: 0, total: gb });
        const el = document.getElementById("download-progress-text");
        return [el.style.display, el.textContent, document.getElementById("progress-bar-fill").style.width];
    }, GB);
    assert.deepEqual(hidden, ["none", "0.50 / 1.00 ГБ", "50%"]);

    // An empty event changes nothing.
    const unchanged = await page.evaluate(() => {
        window.__emit("download:progress", null);
        return document.getElementById("download-progress-text").textContent;
    });
    assert.equal(unchanged, "0.50 / 1.00 ГБ");
});

// A started page whose client check lists two files; the download waits for the test.
async function startWithDownload(t, extraOps = {}) {
    const service = await startStub(t, routes({ "GET /api/v1/auth/me": [200, {}] }));
    const opened = await openPage(t, browser, {
        apiBase: service.url, storage: { token: "tok-1" },
        ops: {
            GetGameFolder: { resolve: "/games/varnok" },
            CheckClientUpdate: { resolve: { status: "update_available", message: "", files: files(2, GB), total_files: 100 } },
            DownloadClientFiles: { deferred: true },
            ...extraOps,
        },
    });
    await waitForCalls(opened.page, "DownloadClientFiles");
    return { ...opened, service };
}

const settle = (page, op, outcome) => page.evaluate(([o, out]) => window.__settle(o, out), [op, outcome]);
const setPlan = (page, op, plan) => page.evaluate(([o, p]) => { window.__ops[o] = p; }, [op, plan]);
const countCalls = async (calls, op) => (await calls()).filter((c) => c.op === op).length;
const shown = (page, id) => page.evaluate((elId) => document.getElementById(elId).getClientRects().length > 0, id);

test("a failed download offers the reinstall: «Позже» leaves it, the file check brings the button back", async (t) => {
    const { page, calls } = await startWithDownload(t);
    await page.evaluate(() => window.__emit("download:progress", { loaded: 1.2 * 1024 ** 3, speed: 3 * 1048576, total: 2 * 1024 ** 3 }));
    await screenshot(page, "download-running");
    let seen = await notesShown(page);
    assert.equal(await settle(page, "DownloadClientFiles", { reject: "не удалось скачать файл mods/f1.dat: статус 404" }), true);

    await page.waitForFunction(() => document.getElementById("reinstall-confirm").style.display === "flex");
    assert.equal(await nextNotification(page, seen), "Ошибка обновления: не удалось скачать файл mods/f1.dat: статус 404");
    assert.deepEqual(await playState(page), { ...FAILED, status: "Требуется переустановка" });
    assert.equal(await page.evaluate(() => document.getElementById("progress-bar-fill").style.width), "0%");
    assert.equal(await shown(page, "progress-bar-container"), true);
    assert.equal(await shown(page, "download-progress-text"), false);
    await screenshot(page, "download-reinstall-offered");

    await page.click("#reinstall-confirm .btn-grey");
    assert.equal(await shown(page, "reinstall-confirm"), false);
    assert.deepEqual(await playState(page), { ...FAILED, status: "Переустановка отменена" });

    // The settings panel's file check finds nothing missing now.
    await setPlan(page, "CheckClientUpdate", { resolve: { status: "ok", message: "" } });
    await page.mouse.click(150, 449);
    seen = await notesShown(page);
    await page.click("#btn-verify");
    assert.equal(await shown(page, "settings-panel"), false);
    assert.equal(await page.evaluate(() => document.getElementById("update-overlay-text").textContent), "Проверка целостности файлов...");
    await page.waitForFunction(() => !document.getElementById("play-button").classList.contains("inactive"));
    assert.equal(await nextNotification(page, seen), "Все файлы в порядке.");
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
    assert.equal(await shown(page, "update-overlay"), false);
    assert.equal(await countCalls(calls, "CheckClientUpdate"), 2);
    assert.equal(await countCalls(calls, "DownloadClientFiles"), 1);
});

test("a download stopped for want of room offers to go on: the play button checks and downloads again", async (t) => {
    const { page, calls } = await startWithDownload(t);
    const seen = await notesShown(page);
    const noRoom = "Недостаточно места на диске: нужно 3,2 ГБ, свободно 1,1 ГБ";
    assert.equal(await settle(page, "DownloadClientFiles", { reject: noRoom }), true);
    assert.equal(await nextNotification(page, seen), "Ошибка обновления: " + noRoom);
    await page.waitForFunction(() => !document.getElementById("play-button").classList.contains("inactive"));
    assert.deepEqual(await playState(page), { ...READY, status: "Освободите место на диске и нажмите «Играть»" });
    assert.equal(await shown(page, "reinstall-confirm"), false);
    assert.equal(await shown(page, "download-progress-text"), false);

    const before = (await calls()).length;
    await page.click("#play-button");
    await waitForCalls(page, "DownloadClientFiles", 2);
    assert.deepEqual((await calls()).slice(before).map((c) => c.op), ["CheckClientUpdate", "DownloadClientFiles"]);
    await settle(page, "DownloadClientFiles", { resolve: undefined });
    await waitForCalls(page, "LaunchGame");
});

test("«Переустановить» resets the install-once files and runs the full file check and download", async (t) => {
    const { page, calls } = await startWithDownload(t, { ResetInstallOnceFiles: { deferred: true } });
    await settle(page, "DownloadClientFiles", { reject: "диск заполнен" });
    await page.waitForFunction(() => document.getElementById("reinstall-confirm").style.display === "flex");

    const before = (await calls()).length;
    await page.click("#reinstall-confirm .btn-red");
    // The reset is held, so the reinstall's own state stays on screen until the test reads it.
    await waitForCalls(page, "ResetInstallOnceFiles");
    const during = await page.evaluate(() => ({
        overlay: document.getElementById("update-overlay-text").textContent,
        status: document.getElementById("update-status-text").textContent,
        blocked: document.getElementById("launcher-container").style.pointerEvents,
    }));
    assert.deepEqual(during, { overlay: "Переустановка файлов...", status: "Переустановка...", blocked: "none" });
    // A failed reset does not stop the reinstall.
    assert.equal(await settle(page, "ResetInstallOnceFiles", { reject: "нет доступа" }), true);

    await waitForCalls(page, "DownloadClientFiles", 2);
    await settle(page, "DownloadClientFiles", { resolve: undefined });
    await page.waitForFunction(() => !document.getElementById("play-button").classList.contains("inactive"));
    assert.deepEqual((await calls()).slice(before).map((c) => c.op), ["ResetInstallOnceFiles", "CheckClientUpdate", "DownloadClientFiles"]);
    assert.deepEqual(await playState(page), { ...READY, status: "Готов к запуску" });
    assert.equal(await page.evaluate(() => document.getElementById("launcher-container").style.pointerEvents), "auto");
});

test("while a download runs, a second file check or a folder change is turned away", async (t) => {
    const { page, calls } = await startWithDownload(t);
    await page.mouse.click(150, 449);
    await page.click("#btn-verify");
    assert.equal(await nextNotification(page, 0), "Подождите: идёт проверка или загрузка файлов");
    await page.mouse.click(150, 449);
    await page.click("#btn-change-path");
    assert.equal(await nextNotification(page, 1), "Подождите: идёт проверка или загрузка файлов");
    assert.equal(await countCalls(calls, "CheckClientUpdate"), 1);
    assert.equal(await countCalls(calls, "SelectGameFolder"), 0);

    // Once the download is done both work again.
    await settle(page, "DownloadClientFiles", { resolve: undefined });
    await page.waitForFunction(() => !document.getElementById("play-button").classList.contains("inactive"));
    await setPlan(page, "SelectGameFolder", { resolve: "/games/other" });
    await page.click("#btn-change-path");
    await page.waitForFunction(() => document.getElementById("game-path-display").textContent === "/games/other");
});

test("stage events: the check's count in its overlay, then unpacking, each component and the cleanup on the bar", async (t) => {
    const service = await startStub(t, routes({ "GET /api/v1/auth/me": [200, {}] }));
    const { page } = await openPage(t, browser, {
        apiBase: service.url, storage: { token: "tok-1" },
        ops: {
            GetGameFolder: { resolve: "/games/varnok" },
            CheckClientUpdate: { deferred: true },
            DownloadAndExtractArchive: { deferred: true },
            CleanupAfterArchive: { deferred: true },
        },
    });
    await waitForCalls(page, "CheckClientUpdate");
    const view = (payload) => page.evaluate((p) => {
        if (p) {
            window.__emit("download:stage", p);
        }
        const el = (id) => document.getElementById(id);
        const showing = (id) => getComputedStyle(el(id)).display !== "none";
        return {
            status: el("update-status-text").textContent,
            amount: showing("download-progress-text") ? el("download-progress-text").textContent : null,
            speed: showing("download-speed"),
            fill: el("progress-bar-fill").style.width,
            overlay: showing("update-overlay") ? el("update-overlay-text").textContent : null,
        };
    }, payload);

    assert.deepEqual(await view({ stage: "checking", done: GB / 2, total: 2 * GB, unit: "bytes" }),
        { status: "Проверка файлов...", amount: "0.50 / 2.00 ГБ", speed: false, fill: "25%", overlay: "Проверка файлов: 0.50 / 2.00 ГБ" });

    await page.evaluate((archive) => window.__settle("CheckClientUpdate",
        { resolve: { status: "update_available", message: "", files: Array.from({ length: 400 }, (_, i) => ({ path: `f${i}`, sha256: "", size: 1 })), total_files: 480, ...archive } }), ARCHIVE);
    await waitForCalls(page, "DownloadAndExtractArchive");
    // The transfer starts the bar from empty, whatever the check left on it.
    assert.equal(await page.evaluate(() => document.getElementById("progress-bar-fill").style.width), "0%");
    await page.evaluate((gb) => window.__emit("download:progress", { loaded: 3 * gb, speed: 1048576, total: 3 * gb }), GB);
    assert.deepEqual(await view(null), { status: "Скачивание...", amount: "3.00 / 3.00 ГБ", speed: true, fill: "100%", overlay: null });

    const cases = [
        // [payload, status, amount (null: hidden), fill]
        [{ stage: "unpacking", done: 0, total: 0, unit: "bytes" }, "Распаковка архива...", null, "100%"],
        [{ stage: "unpacking", done: 3 * GB, total: 3 * GB, unit: "bytes" }, "Распаковка архива...", "3.00 / 3.00 ГБ", "100%"],
        [{ stage: "unpacking", done: 1.5 * GB, total: 6 * GB, unit: "bytes" }, "Распаковка архива...", "1.50 / 6.00 ГБ", "25%"],
        // A step is numbered from one: the first runs when none has finished.
        [{ stage: "finalising", item: "registry", done: 0, total: 5, unit: "steps" }, "Подготовка системы...", "шаг 1 из 5", "0%"],
        [{ stage: "finalising", item: "vcredist", done: 3, total: 5, unit: "steps" }, "Установка Visual C++...", "шаг 4 из 5", "60%"],
        [{ stage: "finalising", item: "directx", done: 4, total: 5, unit: "steps" }, "Установка DirectX...", "шаг 5 из 5", "80%"],
        [{ stage: "finalising", item: "something new", done: 4, total: 5, unit: "steps" }, "Подготовка системы...", "шаг 5 из 5", "80%"],
        [{ stage: "no such stage", done: 1, total: 2, unit: "files" }, "Подготовка системы...", "шаг 5 из 5", "80%"],
    ];
    for (const [payload, status, amount, fill] of cases) {
        assert.deepEqual(await view(payload), { status, amount, speed: false, fill, overlay: null }, JSON.stringify(payload));
        if (payload.item === "directx") {
            await screenshot(page, "stage-finalising");
        }
    }

    // A step has no count of its own: the time it has taken keeps the view moving.
    await page.waitForFunction(() => document.getElementById("download-progress-text").textContent === "шаг 5 из 5 · 0:01");

    await page.evaluate(() => window.__settle("DownloadAndExtractArchive", { resolve: undefined }));
    await waitForCalls(page, "CleanupAfterArchive");
    assert.deepEqual(await view({ stage: "cleanup", done: 3, total: 12, unit: "files" }),
        { status: "Очистка лишних файлов...", amount: "3 / 12 файлов", speed: false, fill: "25%", overlay: null });
    await new Promise((resolve) => setTimeout(resolve, 1200));
    assert.equal((await view(null)).amount, "3 / 12 файлов", "the step's clock stopped with its step");
    await page.evaluate(() => window.__settle("CleanupAfterArchive", { resolve: undefined }));
    await page.waitForFunction(() => document.getElementById("update-status-text").textContent === "Готов к запуску");
    assert.deepEqual(await view(null), { status: "Готов к запуску", amount: null, speed: false, fill: "100%", overlay: null });
});

test("time left: from the bytes that came, once the speed is known; none while unknown, stalled or without a byte count", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false, ops: { DownloadClientFiles: { deferred: true } } });
    await page.clock.install();
    const MB = 1024 ** 2;
    let loaded = 0;
    // The transfer's events, one every 200 ms for `ms`, at `rate` bytes a second; the event's own
    // average speed is a wild figure the time left must not follow.
    const flow = async (ms, rate, total) => {
        for (let t = 0; t < ms; t += 200) {
            loaded += rate / 5;
            await page.evaluate((p) => window.__emit("download:progress", p), { loaded, speed: 1, total });
            await page.clock.runFor(200);
        }
    };
    const timeLeft = () => page.evaluate(() => {
        const el = document.getElementById("download-time-left");
        return el.getClientRects().length > 0 ? el.textContent : null;
    });
    const start = (total) => {
        loaded = 0;
        return page.evaluate((size) => { downloadUpdate({ status: "update_available", files: [{ path: "a", sha256: "", size }] }); }, total);
    };

    await start(6 * GB);
    await flow(2000, 10 * MB, 6 * GB);
    assert.equal(await timeLeft(), null, "the first seconds: the speed is not known yet");
    await flow(1400, 10 * MB, 6 * GB);
    assert.equal(await timeLeft(), "осталось ~10 мин", "10 МБ/с with 6 ГБ to go");

    // Four times the speed: the figure follows it within seconds (the run's average would say ~3 мин).
    await flow(15000, 40 * MB, 6 * GB);
    assert.equal(await timeLeft(), "осталось ~2 мин");

    await page.clock.runFor(3000);
    assert.equal(await timeLeft(), null, "no event for three seconds: stalled");
    await flow(1000, 20 * MB, 6 * GB);
    assert.equal(await timeLeft(), null, "after a stall the speed is watched afresh");
    await flow(3000, 20 * MB, 6 * GB);
    assert.notEqual(await timeLeft(), null);

    await page.evaluate(() => showStage({ stage: "unpacking", item: "", done: 1, total: 10, unit: "bytes" }));
    assert.equal(await timeLeft(), null, "a step of its own takes the line");

    await page.evaluate(() => window.__settle("DownloadClientFiles", { resolve: null }));
    await page.waitForFunction(() => document.getElementById("download-progress-text").style.display === "none");
    assert.equal(await timeLeft(), null, "the download ended");

    await start(0);
    await flow(5000, 10 * MB, 0);
    assert.equal(await timeLeft(), null, "a run without a byte count");

    const texts = await page.evaluate(() => [30, 90, 12 * 60, 80 * 60, 2 * 3600].map(formatTimeLeft));
    assert.deepEqual(texts, ["осталось меньше минуты", "осталось ~2 мин", "осталось ~12 мин", "осталось ~1 ч 20 мин", "осталось ~2 ч"]);
});
