// Compiles the shared precompiled header once; every target of the same kind reuses it.
