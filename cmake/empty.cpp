// Anchor source for libraries whose other sources are generated or optional.
