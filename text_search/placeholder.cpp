// Replaced by the index engine sources.
