// Window chrome and the start-up entry point.

// The close cross and the exit regions of the sign-in dialogs end the program.
function closeLauncher() {
    window.launcher.app.Quit();
}

// The region over the first server card: only that server is open, and its card
// is already drawn as the chosen one, so there is nothing to switch.
function selectServer() {
}

function startup() {
}
