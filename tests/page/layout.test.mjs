// The page as laid out at 1000 x 700: every element's box and stacking level, the
// first visible state and texts, the pop-ups, the layering that decides which
// region takes a click, and the close action.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, DEV_API_BASE } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const social = (name) => `[onclick="openSocial('${name}')"]`;

// [selector, left, top, width, height, stacking level]
const MAIN_VIEW_BOXES = [
    ["#launcher-container", 0, 0, 1000, 700, "auto"],
    ["#launcher-container > img:first-child", 0, 0, 1000, 700, "auto"],
    ["#btn-close", 953, 30, 17, 17, "25"],
    ["#btn-server", 290, 269, 144, 158, "15"],
    ["#btn-home", 30, 116, 239, 56, "25"],
    ["#btn-account", 30, 177, 239, 56, "25"],
    ["#btn-forum", 30, 238, 239, 56, "25"],
    ["#btn-donate", 30, 299, 239, 56, "25"],
    ["#btn-site", 30, 360, 239, 56, "25"],
    ["#btn-settings", 30, 421, 239, 56, "25"],
    ["#play-button", 750, 620, 220, 50, "10"],
    [social("discord"), 300, 493, 22, 25, "26"],
    [social("vk"), 326, 493, 22, 25, "26"],
    [social("telegram"), 352, 493, 22, 25, "26"],
    ["#game-description", 308, 176, 408, null, "17"],
    ["#patch-notes-container", 762, 148, 194, null, "15"],
    ["#account-bg", 0, 0, 1000, 700, "20"],
    ["#account-bg img", 0, 0, 1000, 700, "auto"],
    ["#account-panel", 320, 200, 610, 430, "30"],
    ["#settings-panel", 0, 0, 1000, 700, "20"],
    ["#settings-panel img", 0, 0, 1000, 700, "auto"],
    ["#game-path-display", 330, 228, null, null, null],
    ["#btn-change-path", 310, 269, 163, 41, "10"],
    ["#btn-open-folder", 478, 269, 163, 41, "10"],
    ["#btn-verify", 310, 315, 331, 41, "10"],
    ["#update-status-text", 300, 640, 195, null, "16"],
    ["#download-progress-text", 500, 640, 155, null, "16"],
    ["#download-speed", 660, 640, 80, null, "16"],
    ["#progress-bar-container", 290, 662, 450, 8, "16"],
    ["#progress-bar-fill", 290, 662, 0, 8, null],
    ["#update-overlay", 0, 0, 1000, 700, "100"],
    ["#auth-overlay", 0, 0, 1000, 700, "9999"],
    ["#logout-confirm", 0, 0, 1000, 700, "10000"],
    ["#reinstall-confirm", 0, 0, 1000, 700, "10000"],
];

// Dialog contents in percent of the window: [selector, left %, top %, width %, height %]
const DIALOG_BOXES = [
    ["#dialog-account", 0, 0, 100, 100],
    [`#dialog-account [onclick="showRegisterDialog()"]`, 42.135, 47.685, 15.625, 4.63],
    [`#dialog-account [onclick="closeLauncher()"]`, 42.135, 52.778, 15.625, 4.63],
    ["#reg-login", 26, 37.52, 44, 6.94],
    ["#reg-password", 26, 48.36, 44, 6.94],
    ["#reg-password2", 26, 59.19, 44, 6.94],
    [`#dialog-register [onclick="register()"]`, 26, 69.58, 29, 6.94],
    [`#dialog-register [onclick="closeLauncher()"]`, 55.5, 69.61, 14.5, 6.94],
    [`#dialog-register [onclick="showLoginDialog()"]`, 36.5, 78, 25, 3],
    ["#login", 26.7, 41.30, 44, 6.94],
    ["#password", 26.7, 52.13, 44, 6.94],
    [`#dialog-login [onclick="login()"]`, 26.8, 62.55, 28.5, 6.94],
    [`#dialog-login [onclick="closeLauncher()"]`, 56.5, 62.55, 14.2, 6.94],
    [`#dialog-login [onclick="showRegisterDialog()"]`, 36.5, 70.5, 25, 3],
    [`#dialog-login [onclick="restorePassword()"]`, 37, 89.12, 28, 6.94],
];

// Shows every hidden ancestor of the element for the moment of measuring.
function measure(selector) {
    const el = document.querySelector(selector);
    if (!el) {
        return null;
    }
    const shown = [];
    for (let node = el; node && node !== document.body; node = node.parentElement) {
        if (getComputedStyle(node).display === "none") {
            shown.push([node, node.style.display]);
            node.style.display = "block";
        }
    }
    const r = el.getBoundingClientRect();
    const box = { left: r.left, top: r.top, width: r.width, height: r.height, z: getComputedStyle(el).zIndex };
    for (const [node, display] of shown) {
        node.style.display = display;
    }
    return box;
}

test("every element of the page sits at its place and stacking level", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    for (const [selector, left, top, width, height, z] of MAIN_VIEW_BOXES) {
        const box = await page.evaluate(measure, selector);
        assert.ok(box, `${selector} exists`);
        const want = { left, top, width: width ?? box.width, height: height ?? box.height, z: z ?? box.z };
        assert.deepEqual(box, want, selector);
    }
    for (const [selector, left, top, width, height] of DIALOG_BOXES) {
        const box = await page.evaluate(measure, selector);
        assert.ok(box, `${selector} exists`);
        const want = [left * 10, top * 7, width * 10, height * 7];
        const got = [box.left, box.top, box.width, box.height];
        got.forEach((v, i) => assert.ok(Math.abs(v - want[i]) < 0.5, `${selector}: ${got} vs ${want}`));
    }
});

test("the social regions carry no identifier or class and sit in the order discord, vk, telegram", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const regions = await page.evaluate(() => [...document.querySelectorAll("[onclick^=openSocial]")]
        .map((el) => ({ onclick: el.getAttribute("onclick"), id: el.id, cls: el.className, left: el.getBoundingClientRect().left })));
    assert.deepEqual(regions.map((r) => r.onclick), ["openSocial('discord')", "openSocial('vk')", "openSocial('telegram')"]);
    assert.deepEqual(regions.map((r) => r.left), [300, 326, 352]);
    assert.ok(regions.every((r) => r.id === "" && r.cls === ""));
});

test("page-wide rules: language, title, size, fonts and the scripts in their order", async (t) => {
    const { page, errors } = await openPage(t, browser, { runStartup: false });
    const facts = await page.evaluate(async () => {
        await Promise.all(["400", "600", "700"].map((w) => document.fonts.load(`${w} 14px Gilroy`)));
        const html = getComputedStyle(document.documentElement);
        const body = getComputedStyle(document.body);
        const all = [...document.querySelectorAll("body *")].filter((el) => el.tagName !== "SCRIPT");
        return {
            lang: document.documentElement.lang,
            title: document.title,
            charset: document.characterSet,
            viewport: document.querySelector("meta[name=viewport]").content,
            html: [html.width, html.height, html.overflow, html.backgroundColor],
            body: [body.width, body.height, body.overflow, body.backgroundColor],
            notBorderBox: all.filter((el) => getComputedStyle(el).boxSizing !== "border-box").map((el) => el.id || el.className),
            wrongFamily: all.filter((el) => getComputedStyle(el).fontFamily.replace(/"/g, "") !== "Gilroy, Segoe UI, sans-serif").map((el) => el.id || el.className),
            selectable: all.filter((el) => getComputedStyle(el).userSelect !== "none").map((el) => el.id || el.className),
            faces: [...document.fonts].filter((f) => f.family.replace(/"/g, "") === "Gilroy").map((f) => `${f.weight} ${f.style} ${f.status}`).sort(),
            weight500Renders: document.fonts.check("500 11px Gilroy"),
            scripts: [...document.scripts].map((s) => s.getAttribute("src") || "inline"),
            config: [IS_PROD, API_BASE_URL],
        };
    });
    assert.equal(facts.lang, "ru");
    assert.equal(facts.title, "Varnop Launcher");
    assert.equal(facts.charset, "UTF-8");
    assert.equal(facts.viewport.replace(/\s/g, ""), "width=device-width,initial-scale=1");
    assert.deepEqual(facts.html, ["1000px", "700px", "hidden", "rgb(0, 0, 0)"]);
    assert.deepEqual(facts.body, ["1000px", "700px", "hidden", "rgb(0, 0, 0)"]);
    assert.deepEqual(facts.notBorderBox, []);
    assert.deepEqual(facts.wrongFamily, []);
    assert.deepEqual(facts.selectable, []);
    assert.deepEqual(facts.faces, ["400 normal loaded", "600 normal loaded", "700 normal loaded"]);
    assert.ok(facts.weight500Renders);
    assert.deepEqual(facts.scripts, [
        "src/js/config.js", "src/js/window.js", "src/js/auth.js", "src/js/game.js",
        "src/js/menu.js", "src/js/progress.js", "src/js/patchnotes.js", "inline",
    ]);
    // The page tests run against the development configuration.
    assert.deepEqual(facts.config, [false, DEV_API_BASE]);
    assert.deepEqual(errors, []);
});

test("on load only the main view shows; its texts are the first ones", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const state = await page.evaluate(() => {
        const shown = (id) => {
            const el = document.getElementById(id);
            return el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
        };
        const ids = ["launcher-container", "btn-close", "btn-home", "game-description", "patch-notes-container",
            "update-status-text", "download-progress-text", "download-speed", "progress-bar-container",
            "play-button", "account-bg", "account-panel", "settings-panel", "update-overlay", "auth-overlay",
            "dialog-account", "dialog-register", "dialog-login", "logout-confirm", "reinstall-confirm"];
        const text = (id) => document.getElementById(id).textContent;
        return {
            visible: Object.fromEntries(ids.map((id) => [id, shown(id)])),
            texts: Object.fromEntries(["update-status-text", "download-progress-text", "download-speed", "update-overlay-text",
                "game-path-display", "account-name", "account-level", "account-balance", "account-donate", "account-vip",
                "account-playtime", "account-promo"].map((id) => [id, text(id)])),
            description: text("game-description"),
            fill: document.getElementById("progress-bar-fill").style.width || getComputedStyle(document.getElementById("progress-bar-fill")).width,
        };
    });
    assert.deepEqual(state.visible, {
        "launcher-container": true, "btn-close": true, "btn-home": true, "game-description": true, "patch-notes-container": true,
        "update-status-text": true, "download-progress-text": true, "download-speed": true, "progress-bar-container": true,
        "play-button": false, "account-bg": false, "account-panel": false, "settings-panel": false, "update-overlay": false,
        "auth-overlay": false, "dialog-account": false, "dialog-register": false, "dialog-login": false,
        "logout-confirm": false, "reinstall-confirm": false,
    });
    assert.deepEqual(state.texts, {
        "update-status-text": "Готов к запуску",
        "download-progress-text": "0 / 0 МБ",
        "download-speed": "0 МБ/с",
        "update-overlay-text": "Проверка обновлений лаунчера...",
        "game-path-display": "Не выбран",
        "account-name": "Отсутствует",
        "account-level": "1",
        "account-balance": "0 ₽",
        "account-donate": "0 D",
        "account-vip": "Нет",
        "account-playtime": "0 ч",
        "account-promo": "Зайдите в игру",
    });
    assert.equal(state.description, "Здесь нет сценария. Только ты, улицы и правила, которые пишешь сам. Работай, рискуй, поднимайся - от мелкого курьера до главы преступной империи. Заводи союзников, обманывай врагов, зарабатывай репутацию. MTA Varnok ждёт тех, кто не боится действовать. Твоя история начинается с первого шага, а закончится - как решишь ты. Не оглядывайся. Действуй.");
    assert.equal(state.fill, "0px");
});

test("texts of the account panel, the dialogs' links and the pop-ups", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const texts = await page.evaluate(() => {
        const lines = (sel) => document.querySelector(sel).innerText.split("\n").map((s) => s.trim()).filter(Boolean);
        document.getElementById("account-panel").style.display = "block";
        document.getElementById("logout-confirm").style.display = "flex";
        document.getElementById("reinstall-confirm").style.display = "flex";
        return {
            account: lines("#account-panel"),
            logout: lines("#logout-confirm"),
            reinstall: lines("#reinstall-confirm"),
            links: [...document.querySelectorAll(".dialog-link")].map((el) => el.textContent),
        };
    });
    assert.deepEqual(texts.account, ["👤 Мой персонаж", "Ник", "Отсутствует", "Уровень", "1", "Баланс", "0 ₽", "Донат", "0 D",
        "VIP", "Нет", "Часов в игре", "0 ч", "Промокод", "Зайдите в игру", "⚠️ У вас 1 персонаж на аккаунт.", "Сменить пароль", "Выйти из аккаунта"]);
    assert.deepEqual(texts.logout, ["Выйти из аккаунта?", "Вам придётся войти заново для запуска игры.", "Отмена", "Выйти"]);
    assert.deepEqual(texts.reinstall, ["Переустановить файлы игры?", "Некоторые файлы не удалось проверить или скачать.",
        "Все локальные модификации будут удалены и перекачаны с сервера.", "Позже", "Переустановить"]);
    assert.deepEqual(texts.links, ["Есть аккаунт? Войти", "Нет аккаунта? Зарегистрироваться"]);
});

test("pop-ups centre one box with two equal buttons, grey then red", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    for (const [id, minWidth] of [["logout-confirm", 380], ["reinstall-confirm", 440]]) {
        const box = await page.evaluate((popupId) => {
            const popup = document.getElementById(popupId);
            popup.style.display = "flex";
            const inner = popup.querySelector(".confirm-box");
            const r = inner.getBoundingClientRect();
            const s = getComputedStyle(inner);
            const buttons = [...popup.querySelectorAll("button")].map((b) => {
                const br = b.getBoundingClientRect();
                const bs = getComputedStyle(b);
                return { left: br.left, right: br.right, width: br.width, bg: bs.backgroundColor, border: bs.borderTopWidth, size: bs.fontSize, weight: bs.fontWeight };
            });
            const result = {
                centre: [r.left + r.width / 2, r.top + r.height / 2],
                width: r.width,
                padding: s.padding,
                radius: s.borderRadius,
                border: s.border,
                backdrop: getComputedStyle(popup).backgroundColor,
                buttons,
            };
            popup.style.display = "";
            return result;
        }, id);
        assert.ok(Math.abs(box.centre[0] - 500) < 1 && Math.abs(box.centre[1] - 350) < 1, `${id} centred: ${box.centre}`);
        assert.ok(box.width >= minWidth, `${id} at least ${minWidth} wide`);
        assert.equal(box.padding, "28px 36px");
        assert.equal(box.radius, "6px");
        assert.equal(box.border, "1px solid rgb(52, 52, 52)");
        assert.equal(box.backdrop, "rgba(0, 0, 0, 0.75)");
        const [left, right] = box.buttons;
        assert.ok(Math.abs(left.width - right.width) < 0.1, `equal widths: ${left.width} ${right.width}`);
        assert.ok(Math.abs(right.left - left.right - 10) < 0.1, "10 px apart");
        assert.deepEqual([left.bg, left.border, right.bg, right.border], ["rgba(52, 52, 52, 0.7)", "1px", "rgb(184, 30, 30)", "0px"]);
        assert.deepEqual([left.size, left.weight], ["14px", "700"]);
    }
});

// Which element takes a click at a point, after `setup` has arranged the page.
async function hitAt(page, setup, x, y) {
    return page.evaluate(([source, px, py]) => {
        new Function(source)();
        const hit = document.elementFromPoint(px, py);
        const el = hit.closest("[id], [onclick]") || hit;
        return el.id || el.getAttribute("onclick") || el.tagName;
    }, [setup, x, y]);
}

test("layering decides which region takes a click", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const reset = `
        for (const id of ["settings-panel", "account-bg", "account-panel", "update-overlay", "play-button"]) {
            document.getElementById(id).style.display = "";
        }
        document.getElementById("launcher-container").style.pointerEvents = "";
        document.getElementById("btn-close").style.pointerEvents = "";`;
    const settingsOpen = reset + `
        document.getElementById("play-button").style.display = "block";
        document.getElementById("settings-panel").style.display = "block";`;
    const accountOpen = reset + `
        document.getElementById("account-bg").style.display = "block";
        document.getElementById("account-panel").style.display = "block";`;
    const overlayShown = reset + `
        const container = document.getElementById("launcher-container");
        container.appendChild(document.getElementById("update-overlay"));
        document.getElementById("update-overlay").style.display = "flex";`;
    const overlayBlocked = overlayShown + `
        container.style.pointerEvents = "none";
        document.getElementById("btn-close").style.pointerEvents = "auto";`;
    const cases = [
        ["main view: play button", reset + `document.getElementById("play-button").style.display = "block";`, 860, 645, "play-button"],
        ["main view: server card", reset, 360, 340, "btn-server"],
        ["main view: menu entry", reset, 150, 144, "btn-home"],
        ["settings open: menu stays above the panel", settingsOpen, 150, 449, "btn-settings"],
        ["settings open: close cross stays above", settingsOpen, 961, 38, "btn-close"],
        ["settings open: social icons stay above", settingsOpen, 337, 505, "openSocial('vk')"],
        ["settings open: play button lies under the panel", settingsOpen, 860, 645, "settings-panel"],
        ["settings open: server card lies under the panel", settingsOpen, 360, 400, "settings-panel"],
        ["settings open: its own button", settingsOpen, 390, 290, "btn-change-path"],
        ["account open: menu stays above", accountOpen, 150, 205, "btn-account"],
        ["account open: the panel takes its area", accountOpen, 900, 610, "account-panel"],
        ["overlay shown: it catches the close cross's click", overlayShown, 961, 38, "update-overlay"],
        ["overlay shown: it catches the menu's click", overlayShown, 150, 144, "update-overlay"],
        ["overlay shown, view blocked: only the close cross works", overlayBlocked, 961, 38, "btn-close"],
        ["overlay shown, view blocked: the menu does not", overlayBlocked, 150, 144, "BODY"],
    ];
    for (const [name, setup, x, y, want] of cases) {
        assert.equal(await hitAt(page, setup, x, y), want, name);
    }
});

test("the title strip moves the window; its controls and the rest of the page do not", async (t) => {
    const { page, calls } = await openPage(t, browser, { runStartup: false });
    const moves = () => page.evaluate(() => window.__launcher.moves || 0);
    const cases = [
        ["the strip over the title", 500, 30, 1],
        ["the strip over the logo", 100, 10, 1],
        ["the close cross", 961, 38, 0],
        ["below the strip", 500, 80, 0],
        ["a menu entry", 150, 144, 0],
    ];
    for (const [name, x, y, want] of cases) {
        const before = await moves();
        await page.mouse.move(x, y);
        await page.mouse.down();
        await page.mouse.up();
        assert.equal(await moves() - before, want, name);
    }
    await page.mouse.click(500, 30, { button: "right" });
    assert.equal(await moves(), 2, "only the left button moves the window");
    assert.ok((await calls()).some((c) => c.op === "Quit"), "the cross still closes");
});

test("the close cross and the dialogs' exit regions quit through the back end", async (t) => {
    const { page, calls } = await openPage(t, browser, { runStartup: false });
    await page.mouse.click(961, 38);
    assert.deepEqual(await calls(), [{ op: "Quit", args: [] }]);

    for (const [dialog, x, y] of [["dialog-account", 500, 385], ["dialog-register", 640, 511], ["dialog-login", 645, 462]]) {
        await page.evaluate((id) => {
            document.getElementById("auth-overlay").style.display = "block";
            for (const d of document.querySelectorAll(".auth-dialog")) {
                d.style.display = d.id === id ? "block" : "none";
            }
        }, dialog);
        const before = (await calls()).length;
        await page.mouse.click(x, y);
        assert.deepEqual((await calls()).slice(before), [{ op: "Quit", args: [] }], dialog);
    }
});

test("the server card takes its click without an error or a call to the back end", async (t) => {
    const { page, errors, calls } = await openPage(t, browser, { runStartup: false });
    await page.mouse.click(362, 348);
    assert.deepEqual(errors, []);
    assert.deepEqual(await calls(), []);
    assert.equal(await page.evaluate(() => document.elementFromPoint(362, 348).id), "btn-server");
});

test("the play button's veil covers it while inactive", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const veil = await page.evaluate(() => {
        const button = document.getElementById("play-button");
        button.style.display = "block";
        const before = getComputedStyle(button, "::after").content;
        button.classList.add("inactive");
        const s = getComputedStyle(button, "::after");
        return { before, content: s.content, bg: s.backgroundColor, width: s.width, height: s.height, radius: s.borderRadius,
            ownRadius: getComputedStyle(button).borderRadius, pointer: s.pointerEvents, isolation: getComputedStyle(button).isolation };
    });
    assert.equal(veil.before, "none");
    assert.deepEqual(veil, { before: "none", content: '""', bg: "rgba(0, 0, 0, 0.5)", width: "220px", height: "50px",
        radius: veil.ownRadius, ownRadius: veil.ownRadius, pointer: "none", isolation: "isolate" });
});

test("a long game folder path is cut with an ellipsis at 600 px", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const cut = await page.evaluate(() => {
        document.getElementById("settings-panel").style.display = "block";
        const el = document.getElementById("game-path-display");
        el.textContent = "/home/player/Games/" + "очень-длинная-папка/".repeat(30) + "MTA Varnok";
        const s = getComputedStyle(el);
        return { width: el.clientWidth, full: el.scrollWidth, overflow: s.textOverflow, wrap: s.whiteSpace, height: el.clientHeight };
    });
    assert.equal(cut.width, 600);
    assert.ok(cut.full > 600);
    assert.equal(cut.overflow, "ellipsis");
    assert.equal(cut.wrap, "nowrap");
    assert.ok(cut.height < 25, "one line");
});

test("the update overlay centres its spinner over the text", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const o = await page.evaluate(() => {
        const overlay = document.getElementById("update-overlay");
        overlay.style.display = "flex";
        const spinner = overlay.querySelector(".loader");
        const text = document.getElementById("update-overlay-text");
        const sr = spinner.getBoundingClientRect();
        const tr = text.getBoundingClientRect();
        const ss = getComputedStyle(spinner);
        return {
            bg: getComputedStyle(overlay).backgroundColor,
            spinner: [sr.width, sr.height, ss.borderTopColor, ss.borderRightColor, ss.borderTopWidth, ss.borderRadius,
                ss.animationDuration, ss.animationTimingFunction, ss.animationIterationCount],
            spinnerCentre: sr.left + sr.width / 2,
            gap: tr.top - sr.bottom,
            text: [getComputedStyle(text).fontSize, getComputedStyle(text).textShadow],
            textCentre: tr.left + tr.width / 2,
        };
    });
    assert.equal(o.bg, "rgba(0, 0, 0, 0.6)");
    assert.deepEqual(o.spinner, [50, 50, "rgb(255, 61, 0)", "rgba(255, 61, 0, 0.2)", "4px", "50%", "1s", "linear", "infinite"]);
    assert.equal(o.spinnerCentre, 500);
    assert.equal(o.textCentre, 500);
    assert.equal(o.gap, 30);
    assert.deepEqual(o.text, ["18px", "rgba(0, 0, 0, 0.5) 0px 2px 4px"]);
});

test("the bottom bar's texts never run into each other, whatever the status and the figures", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const statuses = [
        "Готов к запуску", "Проверка...", "Обновление...", "Требуется переустановка", "Ошибка проверки",
        "Ошибка сервера", "Ошибка запуска", "Не выбрана папка игры", "Загрузка архива...", "Скачивание...",
        "Очистка лишних файлов...", "Переустановка отменена", "Переустановка...",
        ...await page.evaluate(() => [...Object.values(STAGE_TEXTS), ...Object.values(FINALISING_TEXTS), FINALISING_OTHER]),
    ];
    // [amount text, speed text or null when a stage hides it]
    const figures = [
        ["0.00 / 0.00 ГБ", "0.0 МБ/с"],
        ["1023.99 / 1024.00 ГБ", "1023.9 МБ/с"],
        ["99999 / 99999 файлов", null],
        ["шаг 5 из 5 · 59:59", null],
    ];
    for (const status of statuses) {
        for (const [amount, speed] of figures) {
            const seen = await page.evaluate(([statusText, amountText, speedText]) => {
                const put = (id, text) => {
                    const el = document.getElementById(id);
                    el.style.display = text === null ? "none" : "block";
                    el.textContent = text ?? "";
                };
                put("update-status-text", statusText);
                put("download-progress-text", amountText);
                put("download-speed", speedText);
                return ["update-status-text", "download-progress-text", "download-speed"]
                    .map((id) => document.getElementById(id))
                    .filter((el) => el.style.display !== "none")
                    .map((el) => {
                        const range = document.createRange();
                        range.selectNodeContents(el);
                        const r = range.getBoundingClientRect();
                        return { id: el.id, left: r.left, right: r.right, clipped: el.scrollWidth > el.clientWidth };
                    });
            }, [status, amount, speed]);
            const what = `${status} | ${amount} | ${speed}`;
            for (const text of seen) {
                assert.equal(text.clipped, false, `${what}: ${text.id} is cut`);
                assert.ok(text.left >= 290 && text.right <= 740, `${what}: ${text.id} leaves the bar's span: ${text.left}..${text.right}`);
            }
            for (let i = 1; i < seen.length; i++) {
                assert.ok(seen[i - 1].right < seen[i].left, `${what}: ${seen[i - 1].id} runs into ${seen[i].id}`);
            }
        }
    }
});

test("a long notification wraps inside the window and shows all of its text", async (t) => {
    const { page } = await openPage(t, browser, { runStartup: false });
    const cause = "не удалось записать файл models/gta3.img: нет места на устройстве (C:\\Games\\MTA Varnok\\models)";
    const text = "Ошибка обновления: файл models/gta3.img не скачан после 3 попыток: " + cause + " " + "x".repeat(180);
    const box = await page.evaluate((message) => {
        showNotification(message);
        const note = document.getElementById("custom-notification");
        const r = note.getBoundingClientRect();
        return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, height: r.height,
            clipped: note.scrollWidth > note.clientWidth, text: note.textContent };
    }, text);
    assert.equal(box.text, text);
    assert.equal(box.clipped, false);
    assert.ok(box.left >= 0 && box.right <= 1000 && box.top >= 0 && box.bottom <= 700, JSON.stringify(box));
    assert.ok(box.height > 50, "more than one line");
    // A short one stays on one centred line.
    const short = await page.evaluate(() => {
        showNotification("Все файлы в порядке.");
        const r = document.getElementById("custom-notification").getBoundingClientRect();
        return { height: r.height, centre: (r.left + r.right) / 2 };
    });
    assert.ok(short.height < 50 && Math.abs(short.centre - 500) < 1, JSON.stringify(short));
});
