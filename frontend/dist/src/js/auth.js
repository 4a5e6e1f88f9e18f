// Sign-in, registration and the session check.
