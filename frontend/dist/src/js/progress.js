// The download figures and the progress bar, fed by the back end's
// "download:progress" events.

const BYTES_PER_GB = 1024 * 1024 * 1024;
const BYTES_PER_MB = 1024 * 1024;

// Set by the first subscription attempt and never cleared: one listener serves
// every download of the page's life, and a failed attempt is not repeated.
let progressListenerSet = false;

function setDisplay(id, display) {
    const el = document.getElementById(id);
    if (el) {
        el.style.display = display;
    }
}

function showDownloadStats() {
    setDisplay("download-speed", "block");
    setDisplay("download-progress-text", "block");
}

function hideDownloadStats() {
    setDisplay("download-speed", "none");
    setDisplay("download-progress-text", "none");
}

function showProgressBar() {
    setDisplay("progress-bar-container", "block");
}

function hideProgressBar() {
    setDisplay("progress-bar-container", "none");
}

function setText(id, text) {
    const el = document.getElementById(id);
    if (el) {
        el.textContent = text;
    }
}

// "1.25 / 3.00 ГБ"
function formatAmount(loadedBytes, totalBytes) {
    return (loadedBytes / BYTES_PER_GB).toFixed(2) + " / " + (totalBytes / BYTES_PER_GB).toFixed(2) + " ГБ";
}

// The bar's fill in percent, never past a full bar.
function setProgressFill(percent) {
    const fill = document.getElementById("progress-bar-fill");
    if (fill) {
        fill.style.width = Math.min(percent, 100) + "%";
    }
}

function updateDownloadStats(speedBps, downloadedBytes, totalBytes) {
    const speed = speedBps || 0;
    const loaded = downloadedBytes || 0;
    const total = totalBytes || 0;
    setText("download-speed", (speed / BYTES_PER_MB).toFixed(1) + " МБ/с");
    setText("download-progress-text", formatAmount(loaded, total));
    setText("update-status-text", "Скачивание...");
    setProgressFill(total > 0 ? (loaded / total) * 100 : 0);
}

// A payload member as a number; anything that is not one counts as 0.
function progressNumber(value) {
    const n = Number(value);
    return Number.isNaN(n) ? 0 : n;
}

function setupProgressListener() {
    if (progressListenerSet) {
        return;
    }
    progressListenerSet = true;
    if (!window.launcher || typeof window.launcher.on !== "function") {
        console.log("download:progress: no event facility, the figures stay as they are");
        return;
    }
    try {
        window.launcher.on("download:progress", (payload) => {
            console.log("download:progress", JSON.stringify(payload));
            if (!payload) {
                return;
            }
            updateDownloadStats(progressNumber(payload.speed), progressNumber(payload.loaded), progressNumber(payload.total));
        });
    } catch (err) {
        console.log("download:progress: subscribing failed:", String(err));
    }
}
