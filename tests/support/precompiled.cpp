// The source the test executables' shared precompiled header is built with (see
// tests/CMakeLists.txt); it has no code of its own.
