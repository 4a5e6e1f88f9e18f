// Sign-in and registration: what is sent, the messages for each refusal, broken
// answers with their reports, and the password-recovery mail.

import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { launchBrowser, openPage, startStub, deadAddress, routes, sendJSON, notification, screenshot } from "./harness.mjs";

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });

const shown = (page, id) => page.evaluate((elId) => document.getElementById(elId).getClientRects().length > 0, id);
const authRequests = (service) => service.requests.filter((r) => r.path.startsWith("/api/v1/auth/"));
const reportsOf = (service) => service.requests.filter((r) => r.path === "/api/v1/errors/report").map((r) => JSON.parse(r.body));

async function fillLogin(page, login, password) {
    await page.evaluate(() => showLoginDialog());
    await page.fill("#login", login);
    await page.fill("#password", password);
}

async function fillRegister(page, login, password, again) {
    await page.evaluate(() => showRegisterDialog());
    await page.fill("#reg-login", login);
    await page.fill("#reg-password", password);
    await page.fill("#reg-password2", again);
}

const SIGN_IN = { path: "/api/v1/auth/login", fill: fillLogin, submit: "login", refused: "Ошибка входа" };
const SIGN_UP = { path: "/api/v1/auth/register", fill: (p, l, pw) => fillRegister(p, l, pw, pw), submit: "register", refused: "Ошибка регистрации" };

test("refusals and blank fields: the message shown, the dialog kept, no token", async (t) => {
    const cases = [
        // [name, form, login, password, answer (null: nothing sent), message]
        ["blank login", SIGN_IN, "   ", "secret", null, "Введите логин и пароль"],
        ["empty password", SIGN_UP, "player", "", null, "Введите логин и пароль"],
        ["429 with error", SIGN_IN, "player", "pw", [429, { error: "Подождите 5 минут" }], "Подождите 5 минут"],
        ["429 without a body", SIGN_IN, "player", "pw", [429, ""], "Слишком много попыток. Подождите."],
        ["429 not JSON", SIGN_UP, "player", "pw", [429, "<html>busy</html>"], "Слишком много попыток. Подождите."],
        ["refused with error", SIGN_IN, "player", "pw", [401, { error: "Неверный логин или пароль" }], "Неверный логин или пароль"],
        ["refused with error, registration", SIGN_UP, "player", "pw", [409, { error: "Логин занят" }], "Логин занят"],
        ["refused without error", SIGN_IN, "player", "pw", [400, {}], "Ошибка входа"],
        ["refused without error, registration", SIGN_UP, "player", "pw", [500, "oops"], "Ошибка регистрации"],
    ];
    let answer = null;
    const service = await startStub(t, (req, res) => (req.url.startsWith("/api/v1/auth/") ? sendJSON(res, answer[0], answer[1]) : sendJSON(res, 404, {})));
    const { page, calls } = await openPage(t, browser, { runStartup: false, apiBase: service.url });
    for (const [name, form, login, password, reply, message] of cases) {
        answer = reply;
        const sent = authRequests(service).length;
        await form.fill(page, login, password);
        await page.evaluate((fn) => window[fn](), form.submit);
        assert.equal(await notification(page), message, name);
        assert.equal(authRequests(service).length - sent, reply ? 1 : 0, name);
        assert.equal(await page.evaluate(() => localStorage.getItem("token")), null, name);
        assert.equal(await shown(page, "auth-overlay"), true, name);
    }
    assert.deepEqual(reportsOf(service), []);
    assert.deepEqual(await calls(), []);
});

test("registration with passwords that differ sends nothing", async (t) => {
    const service = await startStub(t, routes({}));
    const { page } = await openPage(t, browser, { runStartup: false, apiBase: service.url });
    await fillRegister(page, "player", "secret", "secret ");
    await page.click(`#dialog-register [onclick="register()"]`);
    assert.equal(await notification(page), "Пароли не совпадают");
    assert.deepEqual(authRequests(service), []);
    await screenshot(page, "auth-register-mismatch");
});

test("a success sends the trimmed login and the password as typed, stores the token and goes on", async (t) => {
    for (const form of [SIGN_IN, SIGN_UP]) {
        const service = await startStub(t, routes({ [`POST ${form.path}`]: [200, { token: "tok-ok", user: "x" }] }));
        const { page, calls } = await openPage(t, browser, {
            runStartup: false, apiBase: service.url,
            ops: { GetGameFolder: { resolve: "/g" }, CheckClientUpdate: { resolve: { status: "ok", message: "" } } },
        });
        await form.fill(page, " player ", " p w ");
        await page.evaluate((fn) => window[fn](), form.submit);
        const [request] = authRequests(service);
        assert.equal(request.headers["content-type"], "application/json");
        assert.equal(request.body, JSON.stringify({ login: "player", password: " p w " }));
        assert.equal(await page.evaluate(() => localStorage.getItem("token")), "tok-ok");
        assert.equal(await shown(page, "auth-overlay"), false);
        assert.equal(await shown(page, "launcher-container"), true);
        assert.deepEqual((await calls()).map((c) => c.op), ["GetGameFolder", "GetGameState", "CheckClientUpdate"]);
    }
});

test("a folder picker failing after sign-in is shown and reported as the picker's, not as a network error", async (t) => {
    const service = await startStub(t, routes({ "POST /api/v1/auth/login": [200, { token: "tok-ok" }], "POST /api/v1/errors/report": [200, {}] }));
    const { page, calls } = await openPage(t, browser, {
        runStartup: false, apiBase: service.url,
        ops: { GetGameFolder: { reject: "папка игры не выбрана" }, SelectGameFolder: { reject: "не удалось сохранить настройки: диск только для чтения" } },
    });
    await fillLogin(page, "player", "pw");
    await page.evaluate(() => login());
    assert.equal(await notification(page), "Ошибка выбора папки: не удалось сохранить настройки: диск только для чтения");
    assert.equal(await page.evaluate(() => document.getElementById("update-status-text").textContent), "Не выбрана папка игры");
    assert.equal(await page.evaluate(() => localStorage.getItem("token")), "tok-ok");
    assert.deepEqual((await calls()).map((c) => c.op), ["GetGameFolder", "SelectGameFolder"]);
    const reports = (await service.arrived("/api/v1/errors/report")).map((r) => JSON.parse(r.body));
    assert.deepEqual(reports.map((r) => [r.context, r.message, r.details]),
        [["select_game_folder", "Ошибка выбора папки", "не удалось сохранить настройки: диск только для чтения"]]);
});

test("broken answers: «Сетевая ошибка», no token, and a report to the service", async (t) => {
    const cases = [
        // [name, form, answer (null: service down), report context, report message, details pattern]
        ["2xx not JSON", SIGN_IN, [200, "<html>ok</html>"], "auth_login", "Сетевая ошибка при входе", /^SyntaxError: /],
        ["2xx without a token", SIGN_UP, [201, { ok: true }], "auth_register", "Сетевая ошибка при регистрации", /^Error: в ответе сервиса нет токена$/],
        ["service down", SIGN_IN, null],
    ];
    for (const [name, form, answer, context, message, details] of cases) {
        const service = answer && await startStub(t, routes({ [`POST ${form.path}`]: answer, "POST /api/v1/errors/report": [200, {}] }));
        const { page, consoleLines } = await openPage(t, browser, { runStartup: false, apiBase: service ? service.url : await deadAddress() });
        await form.fill(page, "player", "pw");
        await page.evaluate((fn) => window[fn](), form.submit);
        assert.equal(await notification(page), "Сетевая ошибка", name);
        assert.equal(await page.evaluate(() => localStorage.getItem("token")), null, name);
        if (service) {
            const [report] = await service.arrived("/api/v1/errors/report");
            assert.ok(report, name);
            assert.equal(report.headers.authorization, undefined, "no token, no header");
            const sent = JSON.parse(report.body);
            assert.deepEqual([sent.source, sent.level, sent.context, sent.message], ["launcher", "error", context, message], name);
            assert.match(sent.details, details, name);
        } else {
            // The report cannot reach the service either; it only leaves a console line.
            const logged = () => consoleLines.some((l) => l.startsWith("reportError failed:"));
            for (const deadline = Date.now() + 10000; !logged() && Date.now() < deadline;) {
                await new Promise((later) => setTimeout(later, 50));
            }
            assert.ok(logged(), name);
        }
    }
});

test("password recovery opens a mail to support with the login, every part encoded", async (t) => {
    const { page, opened } = await openPage(t, browser, { runStartup: false });
    const subject = "%D0%92%D0%BE%D1%81%D1%81%D1%82%D0%B0%D0%BD%D0%BE%D0%B2%D0%BB%D0%B5%D0%BD%D0%B8%D0%B5%20%D0%BF%D0%B0%D1%80%D0%BE%D0%BB%D1%8F";
    const bodyFor = (login) => "%D0%9B%D0%BE%D0%B3%D0%B8%D0%BD%3A%20" + login
        + "%0A%0A%D0%9E%D0%BF%D0%B8%D1%88%D0%B8%D1%82%D0%B5%20%D1%81%D0%B8%D1%82%D1%83%D0%B0%D1%86%D0%B8%D1%8E%3A%0A";
    const cases = [
        // [login field, registration login field, encoded login in the body]
        ["  a&cc=x@evil.example ", "other", "a%26cc%3Dx%40evil.example"],
        ["", " reg-name ", "reg-name"],
        ["", "", ""],
        ["it's (ok)!*~-_.", "", "it's%20(ok)!*~-_."],
    ];
    for (const [login, regLogin, encoded] of cases) {
        await page.evaluate(([l, r]) => {
            document.getElementById("login").value = l;
            document.getElementById("reg-login").value = r;
            restorePassword();
        }, [login, regLogin]);
        const url = (await opened()).at(-1);
        assert.equal(url, `mailto:${await page.evaluate(() => SUPPORT_EMAIL)}?subject=${subject}&body=${bodyFor(encoded)}`, login);
    }
});
