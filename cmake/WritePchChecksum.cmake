# Writes HEADER.sum: the SHA-256 of the precompiled header HEADER, for ccache to hash in its place.
file(SHA256 ${HEADER} checksum)
file(WRITE ${HEADER}.sum "${checksum}\n")
