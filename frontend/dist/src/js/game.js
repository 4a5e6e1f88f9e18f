// The play button, the client check and download flows, the reinstall pop-up and
// the settings panel's actions.

const PLAY_IMAGE = "src/assets/images/btn-play.png";
const CHECKING_IMAGE = "src/assets/images/btn-checking.png";
const RUNNING_IMAGE = "src/assets/images/btn-running.png";

// The game client the back end follows ("game:state"). While it runs nothing may
// write into its folder: the back end refuses, and the page does not offer it.
let gameRunning = false;
const RUNNING_CHECK_WAITS = "Игра запущена: закройте её, чтобы проверить файлы";
const RUNNING_REINSTALL_WAITS = "Игра запущена: закройте её, чтобы переустановить файлы";

// The check, the downloads and the folder choice all work on the same game folder
// without locks, so only one of these flows runs at a time; a second one started
// meanwhile (from the settings panel while a download runs) is turned away.
let clientFlowRunning = false;
const CLIENT_FLOW_BUSY = "Подождите: идёт проверка или загрузка файлов";

async function exclusiveClientFlow(flow) {
    if (clientFlowRunning) {
        showNotification(CLIENT_FLOW_BUSY);
        return;
    }
    clientFlowRunning = true;
    try {
        await flow();
    } finally {
        clientFlowRunning = false;
        // A game that started meanwhile (the launch, or one found at start-up) holds
        // the button whatever the flow left there.
        if (gameRunning) {
            showRunning();
        }
    }
}

function sleep(ms) {
    return new Promise((resolve) => setTimeout(resolve, ms));
}

// Keeps an overlay up for at least `ms` counted from `started` (a performance.now()
// value: the monotonic clock, which a change of the system time does not move).
async function waitAtLeast(started, ms) {
    const left = started + ms - performance.now();
    if (left > 0) {
        await sleep(left);
    }
}

// ---- notification ----

// With `action`, the note offers it: a click runs it, and it stays longer to be read.
function showNotification(text, action) {
    const previous = document.getElementById("custom-notification");
    if (previous) {
        previous.remove();
    }
    const note = document.createElement("div");
    note.id = "custom-notification";
    note.textContent = String(text);
    Object.assign(note.style, {
        position: "fixed",
        bottom: "80px",
        left: "50%",
        transform: "translateX(-50%)",
        background: "rgba(0, 0, 0, 0.85)",
        color: "#F5F5F5",
        fontSize: "14px",
        fontWeight: "600",
        padding: "12px 28px",
        borderRadius: "8px",
        border: "1px solid #ff3d00",
        zIndex: "99999",
        pointerEvents: action ? "auto" : "none",
        cursor: action ? "pointer" : "default",
        // A long message (a back-end error with its cause) wraps inside the window
        // instead of running past both edges.
        width: "max-content",
        maxWidth: "920px",
        whiteSpace: "normal",
        overflowWrap: "anywhere",
        textAlign: "center",
    });
    if (action) {
        note.onclick = () => {
            note.remove();
            action();
        };
    }
    document.body.appendChild(note);
    // Removing a note that a newer one already replaced does nothing.
    setTimeout(() => note.remove(), action ? 10000 : 3000);
}

// ---- error reports for what the back end never sees ----

async function reportError(context, message, details) {
    try {
        const token = localStorage.getItem("token") || "";
        const headers = { "Content-Type": "application/json" };
        if (token) {
            headers["Authorization"] = "Bearer " + token;
        }
        const record = {
            source: "launcher",
            level: "error",
            context: String(context),
            message: message === undefined || message === null || message === "" ? "unknown" : String(message),
            details: details === undefined || details === null ? "" : String(details),
            os_info: navigator.userAgent,
        };
        await fetch(API_BASE_URL + "/api/v1/errors/report", { method: "POST", headers, body: JSON.stringify(record) });
    } catch (err) {
        console.log("reportError failed:", String(err));
    }
}

// ---- play button, status line, overlay, blocking ----

// A button that can't be clicked is veiled, unless its picture is a state of its
// own (the running game) rather than a wait.
function setButtonState(image, clickable, veiled = !clickable) {
    const button = document.getElementById("play-button");
    if (!button) {
        return;
    }
    button.style.display = "block";
    button.style.backgroundImage = 'url("' + image + '")';
    button.classList.toggle("inactive", veiled);
    if (clickable) {
        button.style.pointerEvents = "";
        button.onclick = launchGame;
    } else {
        button.style.pointerEvents = "none";
        button.onclick = null;
    }
}

function setStatusText(text) {
    setText("update-status-text", text);
}

function showChecking() {
    setButtonState(PLAY_IMAGE, false);
    setStatusText("Проверка...");
}

function showUpdating() {
    setButtonState(PLAY_IMAGE, false);
    setStatusText("Обновление...");
}

function showPlayButton() {
    setButtonState(PLAY_IMAGE, true);
    setStatusText("Готов к запуску");
    showProgressBar();
    setProgressFill(100);
    hideDownloadStats();
}

function showRunning() {
    setButtonState(RUNNING_IMAGE, false, false);
    setStatusText("Игра запущена");
    showProgressBar();
    setProgressFill(100);
    hideDownloadStats();
}

function showFailed(status) {
    setButtonState(CHECKING_IMAGE, false);
    setStatusText(status);
}

function showPlayButtonReset() {
    setButtonState(CHECKING_IMAGE, false);
    setStatusText("Требуется переустановка");
    showProgressBar();
    setProgressFill(0);
    setDisplay("reinstall-confirm", "flex");
}

function showUpdateOverlay(text) {
    setText("update-overlay-text", text);
    setDisplay("update-overlay", "flex");
}

function updateOverlayText(text) {
    setText("update-overlay-text", text);
}

function hideUpdateOverlay() {
    setDisplay("update-overlay", "none");
}

// Only the close cross keeps working while the view is blocked.
function blockUI() {
    const container = document.getElementById("launcher-container");
    if (container) {
        container.style.pointerEvents = "none";
    }
    const close = document.getElementById("btn-close");
    if (close) {
        close.style.pointerEvents = "auto";
    }
}

function unblockUI() {
    const container = document.getElementById("launcher-container");
    if (container) {
        container.style.pointerEvents = "auto";
    }
}

// ---- the running game ----

// A flow under way (the launch that started the game) leaves the state to its end;
// otherwise the button follows the game at once.
function showGameState(state) {
    setGameRunning(state.state === "running");
    if (!clientFlowRunning) {
        if (gameRunning) {
            showRunning();
        } else {
            showPlayButton();
        }
    }
    if (state.state === "exited" && state.crashed) {
        showNotification("Игра завершилась с ошибкой. Проверить файлы?", verifyGameFiles);
    }
}

// The settings panel says why its file check waits.
function setGameRunning(running) {
    gameRunning = running;
    const verify = document.getElementById("btn-verify");
    if (verify) {
        verify.classList.toggle("waiting", running);
    }
    setText("game-running-note", running ? RUNNING_CHECK_WAITS : "");
    setDisplay("game-running-note", running ? "block" : "none");
}

// Asks the back end whether a game runs (one left running by an earlier launcher).
async function readGameState() {
    const state = await resultOrNull("GetGameState");
    setGameRunning(Boolean(state) && state.state === "running");
    return gameRunning;
}

// ---- back-end calls that end in a plain outcome ----

// A check's result, or null when the call fails. The back end reports its own
// failures, so the page only notes them.
async function resultOrNull(op) {
    try {
        return await window.launcher.app[op]();
    } catch (err) {
        console.log(op + ":", String(err));
        return null;
    }
}

function checkLauncherUpdate() {
    return resultOrNull("CheckLauncherUpdate");
}

async function performLauncherUpdate() {
    try {
        await window.launcher.app.PerformLauncherUpdate();
    } catch (err) {
        console.log("PerformLauncherUpdate:", String(err));
        showNotification("Ошибка обновления лаунчера");
        hideUpdateOverlay();
    }
}

// The check's stage events may have put their count in place of the figures; the
// flows that follow show the figures again when they need them.
async function checkUpdate() {
    const result = await resultOrNull("CheckClientUpdate");
    hideDownloadStats();
    showServiceState(result !== null);
    return result;
}

// The first server card says whether the service answered the last check.
function showServiceState(reachable) {
    const status = document.getElementById("server-status");
    if (status) {
        status.dataset.state = reachable ? "open" : "down";
        status.textContent = reachable ? "Открыт" : "Недоступен";
    }
}

// The game folder, asked for once when none is known; empty when the player
// cancels the picker. A failing picker (or a failing save of the choice) is shown
// and reported here, since the back end reports neither, and also yields empty.
async function ensureGameFolder() {
    try {
        return await window.launcher.app.GetGameFolder();
    } catch (err) {
        // No folder chosen yet: ask for one.
    }
    try {
        return await window.launcher.app.SelectGameFolder();
    } catch (err) {
        showFolderPickerFailure(err);
        return "";
    }
}

function showFolderPickerFailure(err) {
    const cause = err && err.message ? err.message : String(err);
    console.log("SelectGameFolder:", cause);
    showNotification("Ошибка выбора папки: " + cause);
    reportError("select_game_folder", "Ошибка выбора папки", cause);
}

// ---- the flows ----

function hasFiles(result) {
    return Array.isArray(result.files) && result.files.length > 0;
}

// Shows how a client check failed; true when it did.
function showCheckFailure(result, noFilesMessage) {
    if (!result) {
        showNotification("Сервер недоступен");
        showFailed("Ошибка проверки");
        return true;
    }
    if (result.status === "error") {
        showNotification(result.message || noFilesMessage);
        showFailed("Ошибка сервера");
        return true;
    }
    return false;
}

// Fetches what a check listed; a failure offers the reinstall. True when all arrived.
// A download that stopped for want of room on the disk kept what it had: once there is
// room, the play button's next check and download go on from there.
const NO_ROOM_PREFIX = "Недостаточно места на диске";
let lastDownloadError = "";

function showNoRoom() {
    setButtonState(PLAY_IMAGE, true);
    setStatusText("Освободите место на диске и нажмите «Играть»");
    hideDownloadStats();
}

async function downloadListed(result) {
    showUpdating();
    if (await downloadUpdate(result)) {
        return true;
    }
    if (lastDownloadError.startsWith(NO_ROOM_PREFIX)) {
        showNoRoom();
    } else {
        showPlayButtonReset();
    }
    return false;
}

function continueAfterAuth() {
    return exclusiveClientFlow(async () => {
        const folder = await ensureGameFolder();
        if (!folder) {
            showFailed("Не выбрана папка игры");
            return;
        }
        // The check would write into the running game's folder; the launch before
        // the next play checks the files anyway.
        if (await readGameState()) {
            showRunning();
            return;
        }
        showChecking();
        showUpdateOverlay("Проверка обновлений игры...");
        hideDownloadStats();
        hideProgressBar();

        const started = performance.now();
        const result = await checkUpdate();
        await waitAtLeast(started, 1500);
        hideUpdateOverlay();

        if (showCheckFailure(result, "Сервер не отдаёт файлы. Обратитесь в поддержку.")) {
            if (result) {
                // The back end saw a good answer, so only the page can report this one.
                reportError("check_update", result.message || "Сервер вернул status=error");
            }
            return;
        }
        if (result.status === "update_available" && hasFiles(result) && !(await downloadListed(result))) {
            return;
        }
        showPlayButton();
    });
}

async function launchGame() {
    const token = localStorage.getItem("token");
    if (!token) {
        showNotification("Вы не авторизованы");
        return;
    }
    await exclusiveClientFlow(async () => {
        showChecking();
        const result = await checkUpdate();
        if (showCheckFailure(result, "Сервер не отдаёт файлы")) {
            return;
        }
        if (result.status === "update_available" && hasFiles(result) && !(await downloadListed(result))) {
            return;
        }
        try {
            await window.launcher.app.LaunchGame(token);
            showPlayButton();
        } catch (err) {
            showNotification("Не удалось запустить игру: " + String(err));
            showFailed("Ошибка запуска");
        }
    });
}

async function runFileCheck() {
    setDisplay("settings-panel", "none");
    showChecking();
    showUpdateOverlay("Проверка целостности файлов...");
    blockUI();

    const result = await checkUpdate();
    await sleep(700);
    hideUpdateOverlay();
    unblockUI();

    if (showCheckFailure(result, "Сервер не отдаёт файлы")) {
        return;
    }
    if (!hasFiles(result)) {
        showNotification("Все файлы в порядке.");
        showPlayButton();
        return;
    }
    if (await downloadListed(result)) {
        showPlayButton();
    }
}

function verifyGameFiles() {
    if (gameRunning) {
        showNotification(RUNNING_CHECK_WAITS);
        return Promise.resolve();
    }
    return exclusiveClientFlow(runFileCheck);
}

// The whole client as one archive when much of it is missing, otherwise file by file.
function takesArchiveRoute(result) {
    const count = Array.isArray(result.files) ? result.files.length : 0;
    const totalFiles = result.total_files || 0;
    const offered = Boolean(result.archive_url) && Boolean(result.archive_sha256) && result.archive_size > 0;
    return offered && ((totalFiles > 0 && count > 0.3 * totalFiles) || count > 500);
}

// ---- pausing a download ----
//
// While a transfer runs the player may pause it: the back end ends the transfers,
// keeps what came and holds the download (and the game folder) until it is resumed;
// the download's call stays pending all that time. The back end tells of every
// change with "download:paused", and the view follows that event.

let downloadPaused = false;
const PAUSED_STATUS = "Загрузка приостановлена";

function showPauseControl(shown) {
    setDisplay("download-pause", shown ? "block" : "none");
}

// The play button stays a wait while paused; the status line says why nothing moves.
function showPaused() {
    downloadPaused = true;
    setButtonState(PLAY_IMAGE, false);
    setStatusText(PAUSED_STATUS);
    setDisplay("download-speed", "none");
    const control = document.getElementById("download-pause");
    if (control) {
        control.textContent = "Продолжить";
        control.classList.add("paused");
    }
}

function offerPause() {
    downloadPaused = false;
    const control = document.getElementById("download-pause");
    if (control) {
        control.textContent = "Пауза";
        control.classList.remove("paused");
    }
}

// Going on: the read-back of what came ("resuming") and then the figures follow.
function showResumed() {
    offerPause();
    setButtonState(PLAY_IMAGE, false);
    setStatusText("Скачивание...");
    showDownloadStats();
}

function showPauseEvent(payload) {
    if (payload.paused === true) {
        showPaused();
    } else if (payload.paused === false) {
        showResumed();
    }
}

async function toggleDownloadPause() {
    const op = downloadPaused ? "ResumeDownload" : "PauseDownload";
    try {
        await window.launcher.app[op]();
    } catch (err) {
        console.log(op + ":", String(err));
        showNotification((downloadPaused ? "Не удалось продолжить загрузку: " : "Не удалось поставить загрузку на паузу: ") + err.message);
    }
}

// Runs a download call with the pause offered; whatever its end, the control goes.
async function pausable(call) {
    subscribe("download:paused", showPauseEvent);
    offerPause();
    showPauseControl(true);
    try {
        return await call();
    } finally {
        showPauseControl(false);
        offerPause();
    }
}

// True when everything arrived.
async function downloadUpdate(result) {
    const files = Array.isArray(result.files) ? result.files : [];
    // The bar counts each stage on its own (the check before may have filled it), so a
    // transfer starts it from empty.
    setProgressFill(0);
    try {
        if (takesArchiveRoute(result)) {
            setStatusText("Загрузка архива...");
            showDownloadStats();
            showProgressBar();
            subscribe("download:progress", showDownloadProgress);
            setText("download-progress-text", formatAmount(0, result.archive_size));
            await pausable(() => window.launcher.app.DownloadAndExtractArchive(result.archive_url, result.archive_sha256, result.archive_size));
            setStatusText("Очистка лишних файлов...");
            try {
                await window.launcher.app.CleanupAfterArchive();
            } catch (err) {
                // The archive is in place; leftover files only cost disk space.
                console.log("CleanupAfterArchive:", String(err));
            }
        } else {
            const total = files.reduce((sum, file) => sum + ((file && Number(file.size)) || 0), 0);
            setText("download-progress-text", formatAmount(0, total));
            setStatusText("Скачивание...");
            showDownloadStats();
            showProgressBar();
            subscribe("download:progress", showDownloadProgress);
            await pausable(() => window.launcher.app.DownloadClientFiles(files));
        }
        return true;
    } catch (err) {
        lastDownloadError = err.message;
        showNotification("Ошибка обновления: " + err.message);
        return false;
    } finally {
        hideDownloadStats();
    }
}

// ---- reinstall pop-up ----

function cancelReinstall() {
    setDisplay("reinstall-confirm", "none");
    setStatusText("Переустановка отменена");
}

function confirmReinstall() {
    if (gameRunning) {
        showNotification(RUNNING_REINSTALL_WAITS);
        return Promise.resolve();
    }
    setDisplay("reinstall-confirm", "none");
    return exclusiveClientFlow(async () => {
        showChecking();
        showUpdateOverlay("Переустановка файлов...");
        blockUI();
        setProgressFill(0);
        setStatusText("Переустановка...");
        await sleep(300);
        try {
            await window.launcher.app.ResetInstallOnceFiles();
        } catch (err) {
            console.log("ResetInstallOnceFiles:", String(err));
        }
        await runFileCheck();
    });
}

// ---- settings panel ----

function selectGameFolder() {
    return exclusiveClientFlow(async () => {
        try {
            const folder = await window.launcher.app.SelectGameFolder();
            if (folder) {
                setText("game-path-display", folder);
            }
        } catch (err) {
            console.log("SelectGameFolder:", String(err));
            showNotification("Ошибка выбора папки");
        }
    });
}

async function openGameFolder() {
    try {
        await window.launcher.app.OpenGameFolder();
    } catch (err) {
        console.log("OpenGameFolder:", String(err));
        showNotification("Не удалось открыть папку");
    }
}
