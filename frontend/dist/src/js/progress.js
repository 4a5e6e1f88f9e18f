// The download figures and the progress bar.
