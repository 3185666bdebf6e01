# The engine's language (set from the command line, read by the overlay's texts).
tw_library(tw_engine_language SOURCES engine_language.cpp)
