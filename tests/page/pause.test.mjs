// Pausing a download: the control while a transfer runs, the paused state the
// back end's "download:paused" event puts the view in, going on, a refused pause.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import {
    launchBrowser, openPage, notesShown, nextNotification, waitForCalls, playState, screenshot, CHECKING,
} from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const GB = 1024 ** 3;
const FILES = { status: "update_available", message: "", files: [{ path: "mods/a.dat", sha256: "ab".repeat(32), size: GB }] };
const ARCHIVE = {
    status: "update_available", message: "", files: FILES.files, total_files: 2,
    archive_url: "https://cdn.example/client.zip", archive_sha256: "cd".repeat(32), archive_size: 3 * GB,
};

// What the player sees of the pause: the control, the status line and the speed.
function pauseView(page) {
    return page.evaluate(() => {
        const control = document.getElementById("download-pause");
        return {
            control: control.getClientRects().length > 0 ? control.textContent : null,
            status: document.getElementById("update-status-text").textContent,
            speed: document.getElementById("download-speed").style.display,
        };
    });
}

const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]);

test("a download paused and resumed on either route, then ended: the control, the texts and the button", async (t) => {
    const routes = [
        ["single files", "DownloadClientFiles", FILES, "Скачивание..."],
        ["archive", "DownloadAndExtractArchive", ARCHIVE, "Загрузка архива..."],
    ];
    for (const [name, op, result, running] of routes) {
        const { page, calls } = await openPage(t, browser, { runStartup: false, ops: { [op]: { deferred: true } } });
        const done = page.evaluate((r) => downloadUpdate(r), result);
        await waitForCalls(page, op);
        assert.deepEqual(await pauseView(page), { control: "Пауза", status: running, speed: "block" }, name);

        await page.click("#download-pause");
        await waitForCalls(page, "PauseDownload");
        await emit(page, "download:paused", { paused: true });
        // The figures of the transfer the pause ended still arrive; the status stays.
        await emit(page, "download:progress", { loaded: GB / 2, speed: 1048576, total: GB });
        assert.deepEqual(await pauseView(page), { control: "Продолжить", status: "Загрузка приостановлена", speed: "none" }, name);
        assert.deepEqual(await playState(page), { ...CHECKING, status: "Загрузка приостановлена" }, name);
        if (op === "DownloadClientFiles") {
            await screenshot(page, "download-paused");
        }

        await page.click("#download-pause");
        await waitForCalls(page, "ResumeDownload");
        await emit(page, "download:paused", { paused: false });
        assert.deepEqual(await pauseView(page), { control: "Пауза", status: "Скачивание...", speed: "block" }, name);

        await page.evaluate((o) => window.__settle(o, { resolve: undefined }), op);
        assert.equal(await done, true, name);
        assert.equal((await pauseView(page)).control, null, name);
        const ops = (await calls()).map((c) => c.op).filter((o) => o.endsWith("Download"));
        assert.deepEqual(ops, ["PauseDownload", "ResumeDownload"], name);
    }
});

test("a pause the back end refuses is said, and the download goes on as it was", async (t) => {
    const { page } = await openPage(t, browser, {
        runStartup: false,
        ops: { DownloadAndExtractArchive: { pending: true }, PauseDownload: { reject: "сейчас ничего не скачивается" } },
    });
    page.evaluate((r) => { downloadUpdate(r); }, ARCHIVE);
    await waitForCalls(page, "DownloadAndExtractArchive");
    const seen = await notesShown(page);
    await page.click("#download-pause");
    assert.equal(await nextNotification(page, seen), "Не удалось поставить загрузку на паузу: сейчас ничего не скачивается");
    assert.deepEqual(await pauseView(page), { control: "Пауза", status: "Загрузка архива...", speed: "block" });
});

test("the control goes once the archive unpacks, and stays while a partial is read back", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false, ops: { DownloadAndExtractArchive: { pending: true } } });
    await page.evaluate(() => subscribe("download:stage", showStage));  // as the page's start-up does
    page.evaluate((r) => { downloadUpdate(r); }, ARCHIVE);
    await waitForCalls(page, "DownloadAndExtractArchive");
    const cases = [
        ["resuming", { control: "Пауза", status: "Проверка недокачанного..." }],
        ["unpacking", { control: null, status: "Распаковка архива..." }],
    ];
    for (const [stage, expected] of cases) {
        await emit(page, "download:stage", { stage, done: 1, total: 4, unit: "bytes" });
        const { control, status } = await pauseView(page);
        assert.deepEqual({ control, status }, expected, stage);
    }
});

test("a failed download leaves neither the control nor the paused state behind", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false, ops: { DownloadClientFiles: { deferred: true } } });
    const done = page.evaluate((r) => downloadUpdate(r), FILES);
    await waitForCalls(page, "DownloadClientFiles");
    await emit(page, "download:paused", { paused: true });
    await page.evaluate(() => window.__settle("DownloadClientFiles", { reject: "загрузка прервана" }));
    assert.equal(await done, false);
    assert.equal((await pauseView(page)).control, null);
    // The next download offers the pause afresh.
    await page.evaluate((r) => { downloadUpdate(r); }, FILES);
    await waitForCalls(page, "DownloadClientFiles", 2);
    assert.deepEqual(await pauseView(page), { control: "Пауза", status: "Скачивание...", speed: "block" });
});
