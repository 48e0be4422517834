// The object libraries of precompiled_headers.cmake compile nothing but their
// precompiled header; a target needs one source of its own.
