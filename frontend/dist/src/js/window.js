// Window chrome, the back end's events and the start-up entry point.

// The close cross and the exit regions of the sign-in dialogs end the program.
function closeLauncher() {
    window.launcher.app.Quit();
}

// The title strip along the top of the page moves the window, as a title bar would;
// what can be clicked there keeps its clicks.
const WINDOW_STRIP_HEIGHT = 64;
document.addEventListener("mousedown", (event) => {
    if (event.button !== 0 || event.clientY >= WINDOW_STRIP_HEIGHT) return;
    if (event.target.closest("[onclick], input, textarea, button, a")) return;
    event.preventDefault();
    window.launcher.moveWindow();
});

// The events the back end has been subscribed to. Each event has one handler for the
// page's whole life: flows that run again (every download) subscribe again and change
// nothing, and a failed attempt is not repeated.
const subscribedEvents = new Set();

// Hands each payload of `eventName` that is an object to `handler`; anything else
// (an empty event) changes nothing. Every payload goes to the console first.
function subscribe(eventName, handler) {
    if (subscribedEvents.has(eventName)) {
        return;
    }
    subscribedEvents.add(eventName);
    if (!window.launcher || typeof window.launcher.on !== "function") {
        console.log(eventName + ": no event facility, the page will not hear of it");
        return;
    }
    try {
        window.launcher.on(eventName, (payload) => {
            console.log(eventName, JSON.stringify(payload));
            if (payload && typeof payload === "object") {
                handler(payload);
            }
        });
    } catch (err) {
        console.log(eventName + ": subscribing failed:", String(err));
    }
}

// The region over the first server card: only that server is open, and its card
// is already drawn as the chosen one, so there is nothing to switch.
function selectServer() {
}

function nextFrame() {
    return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

// The start-up sequence: the launcher's own update, the session check, then the
// game client.
async function startup() {
    // The status line, the figures and the overlay are declared at page level; in the
    // main view they hide with it and follow its blocking.
    const container = document.getElementById("launcher-container");
    for (const id of ["update-overlay", "update-status-text", "download-progress-text", "download-speed", "download-time-left", "progress-bar-container"]) {
        const el = document.getElementById(id);
        if (container && el && el.parentElement !== container) {
            container.appendChild(el);
        }
    }

    // The checks and the installs tell their stages from the start.
    subscribe("download:stage", showStage);
    subscribe("game:state", showGameState);

    showChecking();
    showUpdateOverlay("Проверка обновлений лаунчера...");
    blockUI();
    hideDownloadStats();
    hideProgressBar();

    // Two frames let the overlay reach the screen before the check starts.
    const started = performance.now();
    await nextFrame();
    await nextFrame();

    const launcherCheck = await checkLauncherUpdate();
    if (launcherCheck && launcherCheck.status === "update_available") {
        updateOverlayText("Обновляем лаунчер...");
        await nextFrame();
        // On success the back end closes the launcher; on failure the view stays
        // blocked with only the close cross working.
        await performLauncherUpdate();
        return;
    }
    await waitAtLeast(started, 1500);
    hideUpdateOverlay();
    unblockUI();

    const token = localStorage.getItem("token");
    if (!token) {
        if (!localStorage.getItem("hasLaunched")) {
            localStorage.setItem("hasLaunched", "true");
            showRegisterDialog();
        } else {
            showLoginDialog();
        }
        return;
    }

    let response;
    try {
        response = await fetch(API_BASE_URL + "/api/v1/auth/me", { headers: { "Authorization": "Bearer " + token } });
    } catch (err) {
        // The service cannot be reached: the token may well be good, so keep it and
        // let the player play.
        console.log("auth/me:", String(err));
        response = null;
    }
    // Only a refusal of the token signs the player out. Any other answer is a fault
    // on the service's side (maintenance, a proxy's 502) and, like an unreachable
    // service, keeps the token.
    if (response && response.status === 401) {
        localStorage.removeItem("token");
        showLoginDialog();
        return;
    }
    if (response && !response.ok) {
        console.log("auth/me: status", response.status);
    }
    hideAuthOverlay();
    await continueAfterAuth();
}
