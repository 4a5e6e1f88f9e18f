// The menu, the settings and account panels, logout and links.

const ACCOUNT_DEFAULTS = {
    "account-name": "Отсутствует",
    "account-level": "1",
    "account-balance": "0 ₽",
    "account-donate": "0 D",
    "account-vip": "Нет",
    "account-playtime": "0 ч",
    "account-promo": "Зайдите в игру",
};

function menuClick(page) {
    switch (page) {
    case "home":
        showHome();
        break;
    case "account":
        if (localStorage.getItem("token")) {
            showAccountPanel();
        } else {
            showAccountDialog();
        }
        break;
    case "forum":
        showNotification("Форум временно недоступен");
        break;
    case "donate":
        window.launcher.openURL(DONATE_URL);
        break;
    case "site":
        window.launcher.openURL(SITE_URL);
        break;
    case "settings":
        showSettings();
        break;
    }
}

function showHome() {
    setDisplay("settings-panel", "none");
    setDisplay("account-panel", "none");
    setDisplay("account-bg", "none");
}

async function showSettings() {
    setDisplay("settings-panel", "block");
    setDisplay("account-panel", "none");
    setDisplay("account-bg", "none");
    try {
        const folder = await window.launcher.app.GetGameFolder();
        setText("game-path-display", folder || "Не выбран");
    } catch (err) {
        console.log("GetGameFolder:", String(err));
    }
    try {
        // A choice the player makes while this answer is on its way stands: the answer may predate it.
        const choicesBefore = downloadThreadsChoices;
        const count = await window.launcher.app.GetDownloadThreads();
        if (choicesBefore === downloadThreadsChoices) markDownloadThreads(count);
    } catch (err) {
        console.log("GetDownloadThreads:", String(err));
    }
    try {
        const choicesBefore = speedLimitChoices;
        const limit = await window.launcher.app.GetDownloadSpeedLimit();
        if (choicesBefore === speedLimitChoices) markDownloadSpeedLimit(Number(limit) || 0);
    } catch (err) {
        console.log("GetDownloadSpeedLimit:", String(err));
    }
}

// Lights the button of the saved count of files fetched at once.
function markDownloadThreads(count) {
    for (const button of document.querySelectorAll("#download-threads button")) {
        button.classList.toggle("chosen", Number(button.dataset.threads) === count);
    }
}

// Choices made so far, so that an older reading of the setting never lights over a newer choice.
let downloadThreadsChoices = 0;

// Saved at once; the next download uses it. A failed save keeps the lit button where it was.
async function chooseDownloadThreads(count) {
    ++downloadThreadsChoices;
    try {
        await window.launcher.app.SetDownloadThreads(count);
        markDownloadThreads(count);
    } catch (err) {
        console.log("SetDownloadThreads:", String(err));
        showNotification("Не удалось сохранить настройку");
    }
}

// ---- the cap on the download speed ----

let shownSpeedLimit = 0;

// Lights the step of the saved cap (0: none); a cap that is no step shows in the typed field, lit.
function markDownloadSpeedLimit(limit) {
    shownSpeedLimit = limit;
    let stepped = false;
    for (const button of document.querySelectorAll("#download-speed-limit button")) {
        const chosen = Number(button.dataset.limit) === limit;
        button.classList.toggle("chosen", chosen);
        stepped = stepped || chosen;
    }
    const typed = document.getElementById("download-speed-limit-input");
    if (typed) {
        typed.value = stepped ? "" : String(limit).replace(".", ",");
        typed.classList.toggle("chosen", !stepped);
    }
}

let speedLimitChoices = 0;

// Saved at once and applied to the downloads under way. A refused value keeps the lit choice where it was.
async function chooseDownloadSpeedLimit(limit) {
    ++speedLimitChoices;
    try {
        await window.launcher.app.SetDownloadSpeedLimit(limit);
        markDownloadSpeedLimit(limit);
    } catch (err) {
        console.log("SetDownloadSpeedLimit:", String(err));
        markDownloadSpeedLimit(shownSpeedLimit);
        showNotification("Не удалось сохранить настройку: " + err.message);
    }
}

// A typed cap in МБ/с, with a decimal point or comma; empty means none.
function typeDownloadSpeedLimit(text) {
    const trimmed = String(text).trim().replace(",", ".");
    const limit = trimmed === "" ? 0 : Number(trimmed);
    if (!/^\d*\.?\d*$/.test(trimmed) || Number.isNaN(limit)) {
        showNotification("Скорость — число МБ/с, например 2,5");
        return Promise.resolve();
    }
    return chooseDownloadSpeedLimit(limit);
}

// "1 234 567" with no-break spaces, as Russian readers group digits.
function groupedNumber(value) {
    const n = typeof value === "number" && Number.isFinite(value) ? value : 0;
    return n.toLocaleString("ru-RU", { maximumFractionDigits: 3 });
}

function showStats(stats) {
    setText("account-level", stats.level ? String(stats.level) : "1");
    setText("account-balance", groupedNumber(stats.balance) + " ₽");
    setText("account-donate", groupedNumber(stats.donate_balance) + " D");
    const seconds = typeof stats.playtime === "number" && Number.isFinite(stats.playtime) ? stats.playtime : 0;
    setText("account-playtime", Math.floor(seconds / 3600) + " ч");
    setText("account-vip", stats.vip ? "Активен" : "Нет");
}

// Fetched afresh on every visit; nothing is cached.
async function showAccountPanel() {
    setDisplay("settings-panel", "none");
    setDisplay("account-panel", "block");
    setDisplay("account-bg", "block");
    try {
        const headers = { "Authorization": "Bearer " + (localStorage.getItem("token") || "") };
        const me = await fetch(API_BASE_URL + "/api/v1/auth/me", { headers });
        if (!me.ok) {
            showNotification("Ошибка загрузки данных");
            return;
        }
        const account = await me.json();
        const name = typeof account.rp_name === "string" ? account.rp_name : "";
        if (!name) {
            for (const [id, text] of Object.entries(ACCOUNT_DEFAULTS)) {
                setText(id, text);
            }
            return;
        }
        setText("account-name", name);
        const stats = await fetch(API_BASE_URL + "/api/v1/player/stats/" + encodeURIComponent(name), { headers });
        if (stats.ok) {
            showStats(await stats.json());
        }
        setText("account-promo", ACCOUNT_DEFAULTS["account-promo"]);
    } catch (err) {
        console.log("account panel:", String(err));
        showNotification("Ошибка загрузки данных");
    }
}

function changeAccountPassword() {
    showNotification("Смена пароля временно недоступна");
}

function logoutAccount() {
    setDisplay("logout-confirm", "flex");
}

function cancelLogout() {
    setDisplay("logout-confirm", "none");
}

// Signing out works even when the service cannot be told.
function confirmLogout() {
    setDisplay("logout-confirm", "none");
    const token = localStorage.getItem("token");
    if (token) {
        fetch(API_BASE_URL + "/api/v1/auth/logout", { method: "POST", headers: { "Authorization": "Bearer " + token } })
            .catch((err) => console.log("logout:", String(err)));
    }
    localStorage.removeItem("token");
    setDisplay("account-panel", "none");
    setDisplay("account-bg", "none");
    showLoginDialog();
}

function openSocial(platform) {
    if (Object.hasOwn(SOCIAL_LINKS, platform)) {
        window.launcher.openURL(SOCIAL_LINKS[platform]);
    }
}
