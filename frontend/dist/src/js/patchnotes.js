// Patch notes: a column of picture cards on the right of the main view.
// The list comes from the service once per page load; the built-in list stands in
// when the service has none or cannot be reached.

const DEFAULT_PATCH_NOTES = [
    { version: "1.02", title: "Работа курьера", desc: "Заработай 1.000.000 за пол часа", url: SITE_URL },
    { version: "1.03", title: "Плати налоги", desc: "Оплата налогов через банк", url: SITE_URL },
    { version: "1.04", title: "Обновление карты", desc: "Улучшили текстуры и оптимизацию", url: SITE_URL },
    { version: "1.05", title: "Новая работа", desc: "Новая работа грузчика 2.0", url: SITE_URL },
];

const PATCH_SHADE = "linear-gradient(to bottom, rgba(0, 0, 0, 0.45), rgba(0, 0, 0, 0.55))";
const PATCH_SHADE_HOVER = "linear-gradient(to bottom, rgba(0, 0, 0, 0.15), rgba(0, 0, 0, 0.25))";

async function loadPatchNotes() {
    try {
        const response = await fetch(API_BASE_URL + "/api/v1/patch-notes", {
            headers: { "Accept": "application/json" },
        });
        if (response.ok) {
            const notes = await response.json();
            if (Array.isArray(notes) && notes.length > 0) {
                renderPatchNotes(notes);
                return;
            }
        }
        renderPatchNotes(DEFAULT_PATCH_NOTES);
    } catch (err) {
        console.log("Бэкенд недоступен, используем дефолтные новости");
        renderPatchNotes(DEFAULT_PATCH_NOTES);
    }
}

function renderPatchNotes(notes) {
    const container = document.getElementById("patch-notes-container");
    if (!container) {
        return;
    }
    container.replaceChildren();

    notes.slice().reverse().forEach((note, i) => {
        const image = textField(note, "image") || "src/assets/images/patch_bg_" + (i + 1) + ".png";
        const url = textField(note, "url");

        const card = document.createElement("div");
        card.style.width = "194px";
        card.style.height = "99px";
        card.style.flexShrink = "0";
        card.style.backgroundImage = cssURL(image);
        card.style.backgroundPosition = "center";
        card.style.backgroundSize = "cover";
        card.style.backgroundRepeat = "no-repeat";
        card.style.position = "relative";
        card.style.overflow = "hidden";
        card.style.cursor = "pointer";
        card.style.border = "1px solid rgba(52, 52, 52, 0.5)";
        card.style.borderRadius = "3px";
        card.style.transition = "transform 0.15s ease";

        const shade = document.createElement("div");
        shade.style.position = "absolute";
        shade.style.left = "0";
        shade.style.top = "0";
        shade.style.width = "100%";
        shade.style.height = "100%";
        shade.style.background = PATCH_SHADE;
        shade.style.transition = "background 0.2s ease";
        shade.style.pointerEvents = "none";
        card.appendChild(shade);

        card.addEventListener("mouseenter", () => {
            card.style.transform = "scale(1.02)";
            shade.style.background = PATCH_SHADE_HOVER;
        });
        card.addEventListener("mouseleave", () => {
            card.style.transform = "scale(1)";
            shade.style.background = PATCH_SHADE;
        });
        card.addEventListener("click", () => {
            if (url && isWebAddress(url)) {
                window.launcher.openURL(url);
            }
        });

        container.appendChild(card);
    });
}

// A note's key as text; the service's values are never trusted to be strings.
function textField(note, key) {
    if (note === null || typeof note !== "object") {
        return "";
    }
    const value = note[key];
    return typeof value === "string" ? value : "";
}

// Only web pages leave the launcher from a card; other schemes stay closed.
function isWebAddress(text) {
    try {
        const parsed = new URL(text);
        return parsed.protocol === "http:" || parsed.protocol === "https:";
    } catch (err) {
        return false;
    }
}

// The picture address as a quoted CSS url(); quotes, backslashes and line breaks are
// escaped so that a served value can never end the url() and add styles of its own.
function cssURL(address) {
    const escaped = address.replace(/["\\\n\r\f]/g, (c) => "\\" + c.charCodeAt(0).toString(16) + " ");
    return 'url("' + escaped + '")';
}

document.addEventListener("DOMContentLoaded", loadPatchNotes);
