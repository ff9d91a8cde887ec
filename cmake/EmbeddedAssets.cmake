# The front end's built files, compiled into the executable. Until the asset embedder exists this
# is an empty library, so the rest of the build does not depend on it.
add_library(embedded_assets INTERFACE)
