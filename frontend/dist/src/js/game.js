// The play button, the start-up flows and the settings actions.
