// Hosts the precompiled header of the tests that build without Qt; it has no code of its own.
