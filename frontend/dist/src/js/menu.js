// The menu, the settings and account panels, logout and links.
