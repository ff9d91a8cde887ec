// Owns the precompiled header every test suite reuses (see tests/CMakeLists.txt); nothing else.
