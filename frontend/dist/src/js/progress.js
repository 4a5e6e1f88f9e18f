// The download figures and the progress bar, fed by the back end's
// "download:progress" events.

const BYTES_PER_GB = 1024 * 1024 * 1024;
const BYTES_PER_MB = 1024 * 1024;

function setDisplay(id, display) {
    const el = document.getElementById(id);
    if (el) {
        el.style.display = display;
    }
}

// Showing the figures starts a download's count: the time left waits for its own speed.
function showDownloadStats() {
    setDisplay("download-speed", "block");
    setDisplay("download-progress-text", "block");
    resetTimeLeft();
}

function hideDownloadStats() {
    setDisplay("download-speed", "none");
    setDisplay("download-progress-text", "none");
    resetTimeLeft();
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
    // The last figures of a transfer a pause ended leave the paused status in place.
    if (!downloadPaused) {
        setText("update-status-text", "Скачивание...");
    }
    setProgressFill(total > 0 ? (loaded / total) * 100 : 0);
}

// A payload member as a number; anything that is not one counts as 0.
function progressNumber(value) {
    const n = Number(value);
    return Number.isNaN(n) ? 0 : n;
}

// A "download:progress" event: the figures, the bar and the time left follow it.
function showDownloadProgress(payload) {
    const loaded = progressNumber(payload.loaded);
    const total = progressNumber(payload.total);
    updateDownloadStats(progressNumber(payload.speed), loaded, total);
    followTimeLeft(loaded, total);
}

// ---- time left ----
//
// "осталось ~12 мин" beside the bar, from a smoothed speed: the bytes of each event over the
// time since the one before, weighed in with a time constant of TIME_LEFT_SMOOTHING_S (the
// speed in the event is the average of the whole run, slow to follow a change). Rather
// than a wild figure it shows none: until the speed has been watched for
// TIME_LEFT_WARMUP_MS, when no event came for TIME_LEFT_STALL_MS (the transfer stalled;
// events come at least every 200 ms while bytes flow), when the run has no byte count,
// and while a step of its own holds the line.

const TIME_LEFT_SMOOTHING_S = 5;
const TIME_LEFT_WARMUP_MS = 3000;
const TIME_LEFT_STALL_MS = 3000;
// Beyond this the figure says nothing.
const TIME_LEFT_MAX_S = 100 * 3600;

let rateWatch = null; // { since, at, loaded, rate } of the download being watched
let rateStallTimer = null;

function resetTimeLeft() {
    rateWatch = null;
    if (rateStallTimer !== null) {
        clearTimeout(rateStallTimer);
        rateStallTimer = null;
    }
    setDisplay("download-time-left", "none");
}

// "осталось меньше минуты", "осталось ~12 мин", "осталось ~1 ч 20 мин".
function formatTimeLeft(seconds) {
    if (seconds < 60) {
        return "осталось меньше минуты";
    }
    const minutes = Math.round(seconds / 60);
    if (minutes < 60) {
        return "осталось ~" + minutes + " мин";
    }
    const hours = Math.floor(minutes / 60);
    const rest = minutes % 60;
    return "осталось ~" + hours + " ч" + (rest > 0 ? " " + rest + " мин" : "");
}

function followTimeLeft(loaded, total) {
    const now = performance.now();
    if (rateStallTimer !== null) {
        clearTimeout(rateStallTimer);
    }
    rateStallTimer = setTimeout(resetTimeLeft, TIME_LEFT_STALL_MS);
    // The first event of a download, or a count that went back (a file started over):
    // the speed is watched afresh.
    if (rateWatch === null || loaded < rateWatch.loaded) {
        rateWatch = { since: now, at: now, loaded, rate: null };
        setDisplay("download-time-left", "none");
        return;
    }
    const seconds = (now - rateWatch.at) / 1000;
    if (seconds <= 0) {
        return;
    }
    const rate = (loaded - rateWatch.loaded) / seconds;
    const weight = 1 - Math.exp(-seconds / TIME_LEFT_SMOOTHING_S);
    rateWatch.rate = rateWatch.rate === null ? rate : rateWatch.rate + weight * (rate - rateWatch.rate);
    rateWatch.at = now;
    rateWatch.loaded = loaded;

    const left = rateWatch.rate > 0 ? (total - loaded) / rateWatch.rate : Infinity;
    const amount = document.getElementById("download-progress-text");
    const known = total > 0 && loaded < total && now - rateWatch.since >= TIME_LEFT_WARMUP_MS && left <= TIME_LEFT_MAX_S;
    if (known && amount && amount.style.display !== "none") {
        setText("download-time-left", formatTimeLeft(left));
        setDisplay("download-time-left", "block");
    } else {
        setDisplay("download-time-left", "none");
    }
}

// ---- stages of a long operation ----
//
// Between and after the transfers the back end sends "download:stage" events
// ({stage, item, done, total, unit}): the bytes checked, the bytes of an old file
// compared with the new one's chunks, the bytes of a partial download read back, the archive's bytes
// unpacked, the step of the system preparation, the files cleaned up. Each one
// puts its stage in the status line and its count beside it and on the bar, so no
// long step leaves the view unchanged.

const STAGE_TEXTS = {
    checking: "Проверка файлов...",
    comparing: "Поиск изменений...",
    resuming: "Проверка недокачанного...",
    unpacking: "Распаковка архива...",
    cleanup: "Очистка лишних файлов...",
};
// The steps of the preparation that ends every download, by the event's item.
const FINALISING_TEXTS = {
    registry: "Подготовка системы...",
    shared_files: "Подготовка системы...",
    directplay: "Установка DirectPlay...",
    vcredist: "Установка Visual C++...",
    directx: "Установка DirectX...",
};
const FINALISING_OTHER = "Подготовка системы...";

// The status text of a stage event, or "" for a stage this page does not know.
function stageText(payload) {
    if (payload.stage === "finalising") {
        return FINALISING_TEXTS[payload.item] || FINALISING_OTHER;
    }
    return STAGE_TEXTS[payload.stage] || "";
}

// The count in the event's unit: "1.25 / 3.00 ГБ" for bytes, "шаг 2 из 5" for the step that
// runs after one finished, "1234 / 5678 файлов" for files.
function stageCount(payload, done, total) {
    if (payload.unit === "bytes") {
        return formatAmount(done, total);
    }
    if (payload.unit === "steps") {
        return "шаг " + Math.min(done + 1, total) + " из " + total;
    }
    return done + " / " + total + " файлов";
}

// A step of the preparation has no count of its own, and a component installer can run
// for minutes: the time since the step began keeps counting beside it ("шаг 5 из 5 · 1:07")
// until the view moves on.
let stepClock = null;

function stopStepClock() {
    if (stepClock !== null) {
        clearInterval(stepClock);
        stepClock = null;
    }
}

function startStepClock(statusText, count) {
    const began = performance.now();
    stepClock = setInterval(() => {
        const amount = document.getElementById("download-progress-text");
        const status = document.getElementById("update-status-text");
        if (!amount || !status || status.textContent !== statusText || amount.style.display === "none") {
            stopStepClock();
            return;
        }
        const seconds = Math.floor((performance.now() - began) / 1000);
        amount.textContent = count + " · " + Math.floor(seconds / 60) + ":" + String(seconds % 60).padStart(2, "0");
    }, 1000);
}

function showStage(payload) {
    const text = stageText(payload);
    if (!text) {
        return;
    }
    stopStepClock();
    // What follows the transfers can't be paused: the control goes with them.
    if (payload.stage === "unpacking" || payload.stage === "finalising") {
        showPauseControl(false);
    }
    resetTimeLeft();
    const done = progressNumber(payload.done);
    const total = progressNumber(payload.total);
    setStatusText(text);
    setDisplay("download-speed", "none");
    const overlay = document.getElementById("update-overlay");
    const overlayShown = overlay && getComputedStyle(overlay).display !== "none";
    if (total > 0) {
        const count = stageCount(payload, done, total);
        setText("download-progress-text", count);
        setDisplay("download-progress-text", "block");
        setProgressFill((done / total) * 100);
        if (overlayShown) {
            updateOverlayText(text.replace(/\.\.\.$/, "") + ": " + count);
        }
        if (payload.unit === "steps") {
            startStepClock(text, count);
        }
    } else {
        setDisplay("download-progress-text", "none");
        if (overlayShown) {
            updateOverlayText(text);
        }
    }
}
