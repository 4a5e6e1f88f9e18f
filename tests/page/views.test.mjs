// The page's views as a player sees them: screenshots of every view (kept under
// artifacts/page/), the pictures the page names, and the drawn buttons lying under
// their click regions.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, deadAddress, screenshot, settled } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const PICTURES = [
    ["launcher.png", 2000, 1400],
    ["settings.png", 1000, 700],
    ["account.png", 1000, 700],
    ["dialog-account.png", 1920, 1081],
    ["dialog-register.png", 1920, 1080],
    ["dialog-login.png", 1920, 1080],
    ["btn-play.png", 220, 50],
    ["btn-checking.png", 220, 50],
    ["patch_bg_1.png", 180, 100],
    ["patch_bg_2.png", 180, 100],
    ["patch_bg_3.png", 180, 100],
    ["patch_bg_4.png", 180, 100],
];

test("every picture the page names is there at its size", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const sizes = await page.evaluate((names) => Promise.all(names.map((name) => new Promise((resolve) => {
        const img = new Image();
        img.onload = () => resolve([name, img.naturalWidth, img.naturalHeight]);
        img.onerror = () => resolve([name, 0, 0]);
        img.src = "src/assets/images/" + name;
    }))), PICTURES.map((p) => p[0]));
    assert.deepEqual(sizes, PICTURES);
});

// Opens the page with the built-in patch notes and no start-up flow, so each test
// arranges exactly the view it shows.
async function quietPage(t) {
    const opened = await openPage(t, browser, { apiBase: await deadAddress(), runStartup: false });
    await opened.page.waitForFunction(() => document.querySelectorAll("#patch-notes-container > div").length === 4);
    await opened.page.evaluate(async () => {
        await Promise.all([...document.images].map((img) => img.decode().catch(() => {})));
    });
    return opened;
}

// Puts the play button into a drawn state, as the play controller does.
function playButton(page, picture, veiled) {
    return page.evaluate(([file, inactive]) => {
        const button = document.getElementById("play-button");
        button.style.display = "block";
        button.style.backgroundImage = `url("src/assets/images/${file}")`;
        button.classList.toggle("inactive", inactive);
    }, [picture, veiled]);
}

function showDialog(page, id) {
    return page.evaluate((dialogId) => {
        document.getElementById("launcher-container").style.display = "none";
        document.getElementById("auth-overlay").style.display = "block";
        for (const d of document.querySelectorAll(".auth-dialog")) {
            d.style.display = d.id === dialogId ? "block" : "none";
        }
    }, id);
}

// Waits until every picture that a shown element names as its background has arrived
// and the page has settled with it: a background is fetched only once its element is
// first shown, so a screenshot taken at once may still lack it.
async function picturesDrawn(page) {
    await page.evaluate(async () => {
        const wanted = new Set();
        for (const element of document.querySelectorAll("*")) {
            if (element.getClientRects().length === 0) continue;
            for (const [, url] of getComputedStyle(element).backgroundImage.matchAll(/url\("?([^")]+)"?\)/g)) {
                if (!url.startsWith("data:")) wanted.add(url);
            }
        }
        const arrived = (url) => performance.getEntriesByName(url).length > 0;
        // A picture that never comes shows in the colours read, after ten seconds.
        const deadline = Date.now() + 10000;
        while (![...wanted].every(arrived) && Date.now() < deadline) {
            await new Promise((later) => setTimeout(later, 20));
        }
    });
    await settled(page);
}

// Colours of the screen at the given points, read back from a screenshot.
async function colours(page, points) {
    await picturesDrawn(page);
    const png = (await page.screenshot()).toString("base64");
    return page.evaluate(async ([data, pts]) => {
        const img = new Image();
        img.src = "data:image/png;base64," + data;
        await img.decode();
        const canvas = document.createElement("canvas");
        canvas.width = img.width;
        canvas.height = img.height;
        const g = canvas.getContext("2d");
        g.drawImage(img, 0, 0);
        return pts.map(([x, y]) => [...g.getImageData(Math.round(x), Math.round(y), 1, 1).data.slice(0, 3)]);
    }, [png, points]);
}

// Points just inside a region's corners and at its centre.
function inside([left, top, width, height], inset = 4) {
    return [
        [left + inset, top + inset], [left + width - inset, top + inset],
        [left + inset, top + height - inset], [left + width - inset, top + height - inset],
        [left + width / 2, top + height / 2],
    ];
}

const isRed = ([r, g, b]) => r > 140 && g < 70 && b < 70;
// A one-and-a-half-pixel red line, softened by anti-aliasing.
const isRedLine = ([r, g, b]) => r > 100 && r > 3 * g && r > 3 * b;
const isGrey = ([r, g, b]) => Math.max(r, g, b) - Math.min(r, g, b) < 14 && r > 25 && r < 70;
const isField = ([r, g, b]) => r < 22 && g < 22 && b < 24;

// Regions in window pixels, from the percentages the page places them at.
const pct = (l, t, w, h) => [l * 10, t * 7, w * 10, h * 7];

test("the drawn buttons lie under their click regions", async (t) => {
    const { page } = await quietPage(t);
    const cases = [
        ["dialog-account", [
            ["create an account", pct(42.135, 47.685, 15.625, 4.63), isRed],
            ["close", pct(42.135, 52.778, 15.625, 4.63), isGrey],
        ]],
        ["dialog-register", [
            ["login field", pct(26, 37.52, 44, 6.94), isField],
            ["password field", pct(26, 48.36, 44, 6.94), isField],
            ["password again field", pct(26, 59.19, 44, 6.94), isField],
            ["register", pct(26, 69.58, 29, 6.94), isRed],
            ["close", pct(55.5, 69.61, 14.5, 6.94), isGrey],
        ]],
        ["dialog-login", [
            ["login field", pct(26.7, 41.30, 44, 6.94), isField],
            ["password field", pct(26.7, 52.13, 44, 6.94), isField],
            ["sign in", pct(26.8, 62.55, 28.5, 6.94), isRed],
            ["close", pct(56.5, 62.55, 14.2, 6.94), isGrey],
        ]],
    ];
    for (const [dialog, regions] of cases) {
        await showDialog(page, dialog);
        for (const [name, box, looksRight] of regions) {
            const seen = await colours(page, inside(box, 5).slice(0, 4));
            // The centre of a button carries its caption, so only the corners are read.
            assert.ok(seen.every(looksRight), `${dialog}: ${name} at ${box.map(Math.round)} shows ${JSON.stringify(seen)}`);
        }
    }

    await page.evaluate(() => {
        document.getElementById("auth-overlay").style.display = "none";
        document.getElementById("launcher-container").style.display = "";
        document.getElementById("settings-panel").style.display = "block";
    });
    const settings = [
        ["change path", [310, 269, 163, 41], isGrey],
        ["open folder", [478, 269, 163, 41], isGrey],
        ["check the files", [310, 315, 331, 41], isRed],
    ];
    for (const [name, box, looksRight] of settings) {
        const seen = await colours(page, inside(box, 5).slice(0, 4));
        assert.ok(seen.every(looksRight), `settings: ${name} shows ${JSON.stringify(seen)}`);
    }
});

// A drawn pixel differs from the plain card around it by more than the card's own shading.
const differs = (a, b) => a.reduce((sum, c, i) => sum + Math.abs(c - b[i]), 0) > 15;

test("the dialogs' drawn button rows end where the fields above them end", async (t) => {
    const { page } = await quietPage(t);
    for (const [dialog, field, row] of [
        ["dialog-register", "#reg-password2", `#dialog-register [onclick="closeLauncher()"]`],
        ["dialog-login", "#password", `#dialog-login [onclick="closeLauncher()"]`],
    ]) {
        await showDialog(page, dialog);
        const [fieldBox, rowBox] = await page.evaluate((selectors) => selectors.map((sel) => {
            const r = document.querySelector(sel).getBoundingClientRect();
            return { left: r.left, right: r.right, middle: r.top + r.height / 2 };
        }), [field, row]);
        // Each line is read 30 px either side of the field's right edge, against the plain
        // card in the margin left of the field.
        const xs = Array.from({ length: 61 }, (_, i) => Math.round(fieldBox.right) - 30 + i);
        const line = (y) => [[fieldBox.left - 15, y], ...xs.map((x) => [x, y])];
        const seen = await colours(page, [...line(fieldBox.middle), ...line(rowBox.middle)]);
        const end = ([card, ...pixels]) => xs.filter((_, i) => differs(pixels[i], card)).pop();
        const fieldEnd = end(seen.slice(0, xs.length + 1));
        const rowEnd = end(seen.slice(xs.length + 1));
        assert.ok(fieldEnd !== undefined && Math.abs(fieldEnd - fieldBox.right) <= 1, `${dialog}: the field is drawn to ${fieldEnd}, its box to ${fieldBox.right}`);
        assert.ok(Math.abs(rowEnd - fieldEnd) <= 1, `${dialog}: the button row is drawn to ${rowEnd}, the fields to ${fieldEnd}`);
    }
});

test("the menu, the chosen server card and the close cross are drawn under their regions", async (t) => {
    const { page } = await quietPage(t);
    // The close cross: bright strokes on its diagonals, dark between them.
    const [centre, edgeMiddle] = await colours(page, [[961.5, 38.5], [961.5, 31.5]]);
    assert.ok(centre.every((c) => c > 200), `cross centre ${centre}`);
    assert.ok(edgeMiddle.every((c) => c < 80), `between the strokes ${edgeMiddle}`);
    // The first server card is framed in red along its edges.
    const frame = await colours(page, [[290.9, 348], [433.1, 348], [362, 269.9], [362, 426.1]]);
    assert.ok(frame.every(isRedLine), `server card frame ${JSON.stringify(frame)}`);
    // Each menu entry's icon plate sits inside its region; the home entry is the lit one.
    const plates = await colours(page, [116, 177, 238, 299, 360, 421].map((top) => [44, top + 28]));
    assert.ok(isRed(plates[0]), `home plate ${plates[0]}`);
    for (const plate of plates.slice(1)) {
        assert.ok(plate[0] > plate[1] + 8, `entry plate tinted red ${plate}`);
    }
});

// Points just inside the corners of an element's box, as the page lays it out once the
// fonts a newly shown view asks for (an emoji's fallback) are in.
async function cornersOf(page, selector) {
    await page.evaluate(async () => {
        await new Promise((resolve) => requestAnimationFrame(resolve));
        await document.fonts.ready;
    });
    const r = await page.evaluate((sel) => {
        const box = document.querySelector(sel).getBoundingClientRect();
        return [box.left, box.top, box.width, box.height];
    }, selector);
    return inside(r, 4).slice(0, 4);
}

const isGreen = ([r, g, b]) => g > 150 && g > r + 60 && g > b + 40;
const brightness = ([r, g, b]) => r + g + b;

// Each view is saved under artifacts/page/ and read back at points that a broken view
// would change: the state's play button and bar, the dimming of an overlay, the
// buttons of a panel or pop-up.
test("screenshots of every view", async (t) => {
    const { page } = await quietPage(t);
    const check = async (name, points) => {
        await screenshot(page, name);
        const seen = await colours(page, points.map((p) => p[0]));
        points.forEach(([point, looksRight, what], i) => assert.ok(looksRight(seen[i]), `${name}: ${what} at ${point} shows ${seen[i]}`));
        return seen;
    };

    await playButton(page, "btn-play.png", false);
    await page.evaluate(() => {
        document.getElementById("progress-bar-fill").style.width = "100%";
        document.getElementById("download-progress-text").style.display = "none";
        document.getElementById("download-speed").style.display = "none";
        showServiceState(true);
    });
    const [, , , , lit] = await check("main-ready", [
        [[760, 630], isRed, "the play button"],
        [[292, 666], isRed, "the bar's start"],
        [[737, 666], isRed, "the bar's end"],
        [[305.5, 386], isGreen, "the open server's dot"],
        [[860, 170], (c) => brightness(c) > 120, "a lit patch card"],
    ]);

    await playButton(page, "btn-checking.png", true);
    await page.evaluate(() => {
        document.getElementById("download-progress-text").style.display = "";
        document.getElementById("download-speed").style.display = "";
        document.getElementById("update-status-text").textContent = "Скачивание...";
        document.getElementById("download-progress-text").textContent = "1.37 / 2.45 ГБ";
        document.getElementById("download-speed").textContent = "12.4 МБ/с";
        document.getElementById("progress-bar-fill").style.width = "56%";
        showServiceState(false);
    });
    await check("main-downloading", [
        [[760, 630], (c) => !isRed(c), "the veiled orange button"],
        [[292, 666], isRed, "the bar's start"],
        [[290 + 450 * 0.53, 666], isRed, "the bar just before 56 %"],
        [[290 + 450 * 0.6, 666], (c) => !isRed(c), "the track after 56 %"],
        [[305.5, 386], (c) => isRed(c) || (c[0] > 150 && c[1] < 90), "the unreachable server's dot"],
    ]);

    await page.evaluate(() => {
        const overlay = document.getElementById("update-overlay");
        document.getElementById("launcher-container").appendChild(overlay);
        overlay.style.display = "flex";
        document.getElementById("update-overlay-text").textContent = "Проверка обновлений игры...";
    });
    await check("update-overlay", [
        [[860, 170], (c) => brightness(c) < 0.6 * brightness(lit), "the dimmed patch card"],
    ]);

    await page.evaluate(() => {
        document.getElementById("update-overlay").style.display = "none";
        document.getElementById("update-status-text").textContent = "Готов к запуску";
        document.getElementById("settings-panel").style.display = "block";
        document.getElementById("game-path-display").textContent = "/home/player/Games/MTA Varnok";
    });
    await playButton(page, "btn-play.png", false);
    await check("settings", [
        ...inside([310, 269, 163, 41], 5).slice(0, 2).map((p) => [p, isGrey, "the change-path button"]),
        ...inside([310, 315, 331, 41], 5).slice(0, 2).map((p) => [p, isRed, "the file-check button"]),
    ]);

    await page.evaluate(() => {
        document.getElementById("settings-panel").style.display = "none";
        document.getElementById("account-bg").style.display = "block";
        document.getElementById("account-panel").style.display = "block";
        const set = (id, text) => { document.getElementById(id).textContent = text; };
        set("account-name", "Ivan_Petrov");
        set("account-level", "14");
        set("account-balance", "1\u00a0234\u00a0567 ₽");
        set("account-donate", "350 D");
        set("account-vip", "Активен");
        set("account-playtime", "212 ч");
    });
    await check("account", (await cornersOf(page, "#account-panel .btn-red")).map((p) => [p, isRed, "the sign-out button"]));

    await page.evaluate(() => { document.getElementById("logout-confirm").style.display = "flex"; });
    await check("logout-confirm", (await cornersOf(page, "#logout-confirm .btn-red")).map((p) => [p, isRed, "the confirm button"]));

    await page.evaluate(() => {
        document.getElementById("logout-confirm").style.display = "none";
        document.getElementById("account-bg").style.display = "none";
        document.getElementById("account-panel").style.display = "none";
        document.getElementById("reinstall-confirm").style.display = "flex";
        document.getElementById("update-status-text").textContent = "Требуется переустановка";
    });
    await playButton(page, "btn-checking.png", true);
    await check("reinstall-confirm", [
        ...(await cornersOf(page, "#reinstall-confirm .btn-red")).map((p) => [p, isRed, "the reinstall button"]),
        [[860, 170], (c) => brightness(c) < 0.4 * brightness(lit), "the dimmed view behind"],
    ]);

    await page.evaluate(() => { document.getElementById("reinstall-confirm").style.display = "none"; });
    const mainAction = {
        "dialog-account": pct(42.135, 47.685, 15.625, 4.63),
        "dialog-register": pct(26, 69.58, 29, 6.94),
        "dialog-login": pct(26.8, 62.55, 28.5, 6.94),
    };
    for (const dialog of ["dialog-account", "dialog-register", "dialog-login"]) {
        await showDialog(page, dialog);
        if (dialog === "dialog-register") {
            await page.fill("#reg-login", "Ivan_Petrov");
            await page.fill("#reg-password", "secret-password");
        }
        await check(dialog, inside(mainAction[dialog], 5).slice(0, 4).map((p) => [p, isRed, "the main button"]));
    }
});
