// Sign-in, registration and the session check.

const DOWNLOAD_UI_IDS = ["update-status-text", "download-progress-text", "download-speed", "download-time-left", "progress-bar-container"];
const AUTH_DIALOG_IDS = ["dialog-account", "dialog-register", "dialog-login"];

function hideAllDownloadUI() {
    for (const id of DOWNLOAD_UI_IDS) {
        setDisplay(id, "none");
    }
}

function showAllDownloadUI() {
    for (const id of DOWNLOAD_UI_IDS) {
        setDisplay(id, "");
    }
}

// One dialog over the whole window; the fields keep what was typed in them.
function showAuthDialog(dialogId) {
    hideAllDownloadUI();
    setDisplay("launcher-container", "none");
    setDisplay("auth-overlay", "block");
    for (const id of AUTH_DIALOG_IDS) {
        setDisplay(id, id === dialogId ? "block" : "none");
    }
}

function showAccountDialog() {
    showAuthDialog("dialog-account");
}

function showRegisterDialog() {
    showAuthDialog("dialog-register");
}

function showLoginDialog() {
    showAuthDialog("dialog-login");
}

function hideAuthOverlay() {
    setDisplay("auth-overlay", "none");
    setDisplay("launcher-container", "");
    showAllDownloadUI();
}

function fieldValue(id) {
    const el = document.getElementById(id);
    return el ? el.value : "";
}

// The body of a refusal as an object; a body that is not a JSON object counts as {}.
async function refusalBody(response) {
    try {
        const body = await response.json();
        return body !== null && typeof body === "object" ? body : {};
    } catch (err) {
        return {};
    }
}

// Sends the login and password to `path`; on 2xx stores the token and goes on to
// the game client. `texts` holds what the caller shows and reports on failure.
async function sendCredentials(path, loginText, password, texts) {
    try {
        const response = await fetch(API_BASE_URL + path, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify({ login: loginText, password: password }),
        });
        if (response.ok) {
            const body = await response.json();
            // A success without a token would leave the player signed in with nothing
            // to launch the game with; treat it like any broken answer.
            if (body === null || typeof body.token !== "string" || body.token === "") {
                throw new Error("в ответе сервиса нет токена");
            }
            localStorage.setItem("token", body.token);
            hideAuthOverlay();
            await continueAfterAuth();
            return;
        }
        const refusal = await refusalBody(response);
        if (typeof refusal.error === "string" && refusal.error !== "") {
            showNotification(refusal.error);
        } else {
            showNotification(response.status === 429 ? "Слишком много попыток. Подождите." : texts.refused);
        }
    } catch (err) {
        showNotification("Сетевая ошибка");
        reportError(texts.context, texts.report, err);
    }
}

function credentialsMissing(loginText, password) {
    if (!loginText || !password) {
        showNotification("Введите логин и пароль");
        return true;
    }
    return false;
}

async function login() {
    const loginText = fieldValue("login").trim();
    const password = fieldValue("password");
    if (credentialsMissing(loginText, password)) {
        return;
    }
    await sendCredentials("/api/v1/auth/login", loginText, password,
        { refused: "Ошибка входа", context: "auth_login", report: "Сетевая ошибка при входе" });
}

async function register() {
    const loginText = fieldValue("reg-login").trim();
    const password = fieldValue("reg-password");
    if (credentialsMissing(loginText, password)) {
        return;
    }
    if (password !== fieldValue("reg-password2")) {
        showNotification("Пароли не совпадают");
        return;
    }
    await sendCredentials("/api/v1/auth/register", loginText, password,
        { refused: "Ошибка регистрации", context: "auth_register", report: "Сетевая ошибка при регистрации" });
}

// A new mail to support with the login filled in; both parts are encoded, so a
// login can never add recipients or headers of its own.
function restorePassword() {
    const loginText = fieldValue("login").trim() || fieldValue("reg-login").trim();
    const subject = "Восстановление пароля";
    const body = "Логин: " + loginText + "\n\nОпишите ситуацию:\n";
    window.launcher.openURL("mailto:" + SUPPORT_EMAIL + "?subject=" + encodeURIComponent(subject) + "&body=" + encodeURIComponent(body));
}
